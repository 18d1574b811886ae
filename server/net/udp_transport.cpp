#include "server/net/udp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace fels {

Nanos SteadyClock::now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string formatEndpoint(const Endpoint& e) {
    return std::to_string(e.address >> 24) + "." + std::to_string((e.address >> 16) & 0xff) + "." +
           std::to_string((e.address >> 8) & 0xff) + "." + std::to_string(e.address & 0xff) + ":" +
           std::to_string(e.port);
}

bool parseIpv4(const std::string& text, uint32_t& address) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    address = ntohl(a.s_addr);
    return true;
}

UdpTransport::~UdpTransport() {
    if (sock_ >= 0) close(sock_);
}

bool UdpTransport::open(uint32_t address, std::string& error) {
    assert(sock_ < 0);
    addressInUse_ = false;
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
        error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
        return false;
    }
    // No SO_REUSEADDR: for UDP it would let a second server share the port unnoticed.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kServerPort);
    sa.sin_addr.s_addr = htonl(address);
    if (bind(sock_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int e = errno;
        addressInUse_ = e == EADDRINUSE;
        error = "cannot listen on " + formatEndpoint({address, kServerPort}) + ": " +
                (e == EADDRINUSE ? std::string("address in use (is another server running?)")
                                 : std::string(std::strerror(e)));
        close(sock_);
        sock_ = -1;
        return false;
    }
    fds_.insert(fds_.begin(), pollfd{sock_, POLLIN, 0});
    return true;
}

void UdpTransport::watch(int fd) {
    assert(sock_ >= 0);  // the socket must come first in fds_
    fds_.push_back({fd, POLLIN, 0});
}

ReceiveResult UdpTransport::receive(Datagram& out, Nanos deadline) {
    auto& fds = fds_;
    for (;;) {
        if (!error_.empty()) return ReceiveResult::Interrupted;
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline != kForever) {
            const Nanos left = deadline - clock_.now();
            const Nanos wait = left > 0 ? left : 0;
            ts.tv_sec = static_cast<time_t>(wait / kNanosPerSecond);
            ts.tv_nsec = static_cast<long>(wait % kNanosPerSecond);
            timeout = &ts;
        }
        for (auto& p : fds) p.revents = 0;
        const int n = ppoll(fds.data(), fds.size(), timeout, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;  // a signal; its pipe, if watched, wakes the next poll
            error_ = std::string("poll failed: ") + std::strerror(errno);
            return ReceiveResult::Interrupted;
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0) interrupted_ = true;
        // What was queued before the interruption is still read, so that a player's last
        // answer before it exits counts; a flood cannot hold the interruption off for long.
        if (interrupted_ && fds[0].revents == 0 && !graceTaken_) {
            graceTaken_ = true;
            pollfd socketOnly{sock_, POLLIN, 0};
            if (poll(&socketOnly, 1, kInterruptGraceMs) > 0) continue;
        }
        if (interrupted_ &&
            (fds[0].revents == 0 || ++readSinceInterrupt_ > kMaxReadsAfterInterrupt))
            return ReceiveResult::Interrupted;
        if (fds[0].revents != 0) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t got =
                recvfrom(sock_, out.bytes.data(), out.bytes.size(), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (got >= 0) {
                out.size = static_cast<size_t>(got);
                out.from = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
                return ReceiveResult::Received;
            }
            // ICMP errors of earlier sends may surface here; they say nothing about this match.
            if (errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED) {
                error_ = std::string("receive failed: ") + std::strerror(errno);
                return ReceiveResult::Interrupted;
            }
            continue;
        }
        if (n == 0 && deadline != kForever && clock_.now() >= deadline)
            return ReceiveResult::Timeout;
    }
}

void UdpTransport::send(std::span<const uint8_t> bytes, const Endpoint& to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    sa.sin_addr.s_addr = htonl(to.address);
    const ssize_t sent = sendto(sock_, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (sent == static_cast<ssize_t>(bytes.size())) return;
    // A full socket buffer or a refused port loses this datagram, as the network might.
    if (errno == EAGAIN || errno == ENOBUFS || errno == ECONNREFUSED) return;
    if (error_.empty())
        error_ = "cannot send to " + formatEndpoint(to) + ": " + std::strerror(errno);
}

}  // namespace fels
