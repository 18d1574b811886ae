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
    if (clientSock_ >= 0) close(clientSock_);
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
    address_ = address;
    fds_.insert(fds_.begin(), pollfd{sock_, POLLIN, 0});
    sockets_ = 1;
    return true;
}

void UdpTransport::watch(int fd) {
    assert(sock_ >= 0);  // the sockets must come first in fds_
    fds_.push_back({fd, POLLIN, 0});
}

void UdpTransport::clientKnown(const Endpoint& client) {
    if (sock_ < 0 || clientSock_ >= 0) return;
    // Both sockets share the port through SO_REUSEADDR, set on the first only now: another
    // server, which never sets it, still finds the address taken. A connected socket is the
    // better match for the client's datagrams, so the system queues them there.
    const int on = 1;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kServerPort);
    local.sin_addr.s_addr = htonl(address_);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(client.port);
    peer.sin_addr.s_addr = htonl(client.address);
    if (setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        close(s);
        return;
    }
    clientSock_ = s;
    client_ = client;
    fds_.insert(fds_.begin(), pollfd{s, POLLIN, 0});
    sockets_ = 2;
}

bool UdpTransport::readFrom(int fd, Datagram& out) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got = recvfrom(fd, out.bytes.data(), out.bytes.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got >= 0) {
        out.size = static_cast<size_t>(got);
        out.from = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        return true;
    }
    // ICMP errors of earlier sends may surface here; they say nothing about this match.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED)
        error_ = std::string("receive failed: ") + std::strerror(errno);
    return false;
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
        for (size_t i = sockets_; i < fds.size(); ++i)
            if (fds[i].revents != 0) interrupted_ = true;
        bool readable = false;
        for (size_t i = 0; i < sockets_; ++i) readable = readable || fds[i].revents != 0;
        // What was queued before the interruption is still read, so that a player's last
        // answer before it exits counts; a flood cannot hold the interruption off for long.
        if (interrupted_ && !readable && !graceTaken_) {
            graceTaken_ = true;
            if (poll(fds.data(), sockets_, kInterruptGraceMs) > 0) continue;
        }
        if (interrupted_ && (!readable || ++readSinceInterrupt_ > kMaxReadsAfterInterrupt))
            return ReceiveResult::Interrupted;
        // The client's own socket first: its datagrams are the ones the match waits for.
        for (size_t i = 0; i < sockets_; ++i)
            if (fds[i].revents != 0 && readFrom(fds[i].fd, out)) return ReceiveResult::Received;
        if (!error_.empty()) return ReceiveResult::Interrupted;
        if (readable) continue;
        if (n == 0 && deadline != kForever && clock_.now() >= deadline)
            return ReceiveResult::Timeout;
    }
}

void UdpTransport::send(std::span<const uint8_t> bytes, const Endpoint& to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    sa.sin_addr.s_addr = htonl(to.address);
    const ssize_t sent = clientSock_ >= 0 && to == client_
                             ? ::send(clientSock_, bytes.data(), bytes.size(), 0)
                             : sendto(sock_, bytes.data(), bytes.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (sent == static_cast<ssize_t>(bytes.size())) return;
    // A full socket buffer or a refused port loses this datagram, as the network might.
    if (errno == EAGAIN || errno == ENOBUFS || errno == ECONNREFUSED) return;
    if (error_.empty())
        error_ = "cannot send to " + formatEndpoint(to) + ": " + std::strerror(errno);
}

}  // namespace fels
