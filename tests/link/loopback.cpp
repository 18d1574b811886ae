/*
 * Opens UDP sockets on loopback addresses and sends, receives and counts datagrams through them.
 * Both constructors go through bindTo, which stores the descriptor and address only after a
 * successful bind; if it fails, the test is marked failed and the descriptor stays -1. waitQueued
 * polls the queue by peeking, so the datagrams are still there for a later receive. Addresses are
 * kept in network byte order, while ports are passed in host order and converted on the way into
 * the socket address.
 */
#include "tests/link/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/loopback_block.h"

namespace loopback {

namespace {

// Counts the first choice too: nets 0 to 9 are tried.
constexpr int kFallbackNets = 10;

sockaddr_in socketAddress(uint32_t address, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

uint32_t loopbackAddress(int net, int octet) {
    return htonl(fels::test::loopbackAddress(net, octet));
}

}  // namespace

UdpSocket::UdpSocket(int octet) {
    for (int net = 0; net < kFallbackNets; ++net) {
        if (bindTo(loopbackAddress(net, octet), kServerPort)) return;
        // Only an address in use is a reason to try the next net. Any other error ends the search
        // with errno still set for the message below.
        if (errno != EADDRINUSE) break;
    }
    ADD_FAILURE() << "cannot bind a test server for octet " << octet << ": "
                  << std::strerror(errno);
}

UdpSocket::UdpSocket(uint32_t address, uint16_t port) {
    if (!bindTo(address, port)) {
        ADD_FAILURE() << "cannot bind a loopback socket: " << std::strerror(errno);
    }
}

bool UdpSocket::bindTo(uint32_t address, uint16_t port) {
    // Close-on-exec: the player under test must not inherit the test's sockets.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in a = socketAddress(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        // close may overwrite errno, which the constructors read to choose between another try and
        // a failure message.
        const int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    fd_ = fd;
    address_ = address;
    return true;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) close(fd_);
}

std::string UdpSocket::addressText() const {
    in_addr a{address_};
    // inet_ntoa returns a static buffer that the next call overwrites; the returned string is a
    // copy.
    return inet_ntoa(a);
}

int UdpSocket::queued() const {
    // With a peek offset, each peek returns the next datagram instead of the first again.
    int offset = 0;
    if (setsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) != 0) return -1;
    std::vector<uint8_t> buffer(65536);  // whole datagrams: a cut peek moves the offset less
    int count = 0;
    while (recv(fd_, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT) >= 0) ++count;
    // A negative offset switches the option off again, so later peeks start at the first datagram.
    offset = -1;
    setsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
    return count;
}

bool UdpSocket::waitQueued(int count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        const int n = queued();
        // A negative count means the kernel cannot tell, and the wait then gives up without
        // failing the test. Too many datagrams is final at once, since waiting takes none away.
        if (n < 0 || n == count) return true;
        if (n > count) return false;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

sockaddr_in UdpSocket::local() const {
    sockaddr_in a;
    socklen_t length = sizeof a;
    // Asks the kernel, so a socket bound to port 0 reports the port it was really given.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    return a;
}

std::optional<Datagram> UdpSocket::receive(int ms, size_t capacity) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    Datagram d;
    d.bytes.resize(capacity);
    socklen_t length = sizeof d.from;
    // A datagram can be dropped after poll has announced it, for a bad checksum for example;
    // MSG_DONTWAIT keeps that from blocking beyond the time limit. One longer than the capacity is
    // cut to it.
    const ssize_t got = recvfrom(fd_, d.bytes.data(), capacity, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&d.from), &length);
    if (got < 0) return std::nullopt;
    d.bytes.resize(static_cast<size_t>(got));
    return d;
}

void UdpSocket::sendTo(const std::vector<uint8_t>& bytes, const sockaddr_in& to) const {
    const ssize_t sent = sendto(fd_, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
}

uint32_t address(int octet) {
    return loopbackAddress(0, octet);
}

uint32_t strangerAddress(uint32_t serverAddress) {
    // The sum is done in host order so that it changes the last octet: 5 becomes 105. An octet
    // above 155 would carry into the one before it.
    return htonl(ntohl(serverAddress) + 100);
}

std::vector<uint8_t> frameDatagram(uint8_t frameNumber, uint8_t ping, size_t size, uint8_t fill) {
    std::vector<uint8_t> bytes(size, fill);
    // The two sizes are checked apart because a datagram of 1025 bytes has room for the frame
    // number but not for the ping.
    if (size > 1024) bytes[1024] = frameNumber;
    if (size > 1025) bytes[1025] = ping;
    return bytes;
}

}  // namespace loopback
