// The real network: one IPv4 UDP socket bound to port 1979 of the --bind address, and the
// system's monotonic clock.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "server/net/transport.h"

namespace fels {

class SteadyClock : public Clock {
  public:
    Nanos now() const override;
};

class UdpTransport : public Transport {
  public:
    explicit UdpTransport(const Clock& clock) : clock_(clock) {}
    ~UdpTransport() override;
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    // Binds port 1979 of `address` (host byte order). False with a message in `error`, for
    // example when another server holds the address; it may then be called again.
    bool open(uint32_t address, std::string& error);
    // The last open() failed because another socket holds the address.
    bool addressInUse() const { return addressInUse_; }
    // Once `fd` is readable (a player's pidfd, a signal pipe) receive() returns what is still
    // queued on the socket, then Interrupted. The descriptor stays the caller's.
    void watch(int fd);

    ReceiveResult receive(Datagram& out, Nanos deadline) override;
    void send(std::span<const uint8_t> bytes, const Endpoint& to) override;
    // Opens a second socket on the same port, connected to the client: the system hands it the
    // client's datagrams alone, and receive() reads it first. Without it (the system refuses)
    // everything goes on through the one socket.
    void clientKnown(const Endpoint& client) override;

    // The first socket failure; receive() returns Interrupted once there is one.
    const std::string& error() const { return error_; }

  private:
    const Clock& clock_;
    // Reads one datagram from `fd` into `out`; false when none was there (or an ICMP error of
    // an earlier send came instead), and on a failure, which sets error_.
    bool readFrom(int fd, Datagram& out);

    int sock_ = -1;
    uint32_t address_ = 0;
    int clientSock_ = -1;  // connected to client_, or -1
    Endpoint client_;
    bool addressInUse_ = false;
    // The client's socket (when there is one), the socket, then the watched descriptors.
    std::vector<pollfd> fds_;
    size_t sockets_ = 0;  // how many of fds_ are sockets
    std::string error_;
    bool interrupted_ = false;
    int readSinceInterrupt_ = 0;
    static constexpr int kMaxReadsAfterInterrupt = 256;
    // A datagram sent just before the player exited can still be on its way through the
    // loopback (delivery runs after the send returns), so the socket gets this long to show it.
    static constexpr int kInterruptGraceMs = 100;
    bool graceTaken_ = false;
};

// Parses a dotted IPv4 address into host byte order. False when it is not one.
bool parseIpv4(const std::string& text, uint32_t& address);

}  // namespace fels
