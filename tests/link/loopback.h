// UDP sockets on loopback addresses for the link tests, with bounded waits.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/protocol.h"

namespace loopback {

inline constexpr int kWaitMs = 5000;  // bound on every wait for something that must happen
inline constexpr int kQuietMs = 200;  // how long a test watches for something that must not

// Source and bytes of one received datagram.
struct Datagram {
    sockaddr_in from;
    std::vector<uint8_t> bytes;
};

class UdpSocket {
  public:
    // A test server: binds to the server port of address `octet` of the build tree's loopback
    // block (tests/support/loopback_block.h). When that is taken, the same octet in the next
    // nets is tried in turn. Fails the test if none is free; then fd() is -1.
    explicit UdpSocket(int octet);
    // Binds to `address` (network byte order):`port`, no fallback.
    UdpSocket(uint32_t address, uint16_t port);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    uint32_t address() const { return address_; }  // network byte order
    std::string addressText() const;
    sockaddr_in local() const;

    // Waits up to `ms` for one datagram of at most `capacity` bytes.
    std::optional<Datagram> receive(int ms, size_t capacity = 4096) const;
    void sendTo(const std::vector<uint8_t>& bytes, const sockaddr_in& to) const;
    // How many datagrams are queued on this socket, read without taking them; -1 when the
    // kernel cannot tell (no peeking with an offset on UDP sockets).
    int queued() const;
    // Waits up to kWaitMs until `count` datagrams are queued: a datagram sent over loopback can
    // reach the receiving socket after sendto returns when the machine is busy.
    bool waitQueued(int count) const;

  private:
    bool bindTo(uint32_t address, uint16_t port);
    int fd_ = -1;
    uint32_t address_ = 0;
};

// Address `octet` of the build tree's loopback block, in network byte order.
uint32_t address(int octet);

// 127.a.b.(d + 100) for 127.a.b.d: another loopback address, never a test server's.
uint32_t strangerAddress(uint32_t serverAddress);

// A frame datagram of `size` bytes: display list bytes all `fill`, then the frame number and
// the echoed ping at offsets 1024 and 1025 (when `size` reaches them), then `fill` again.
std::vector<uint8_t> frameDatagram(uint8_t frameNumber, uint8_t ping, size_t size = 1026,
                                   uint8_t fill = 0);

}  // namespace loopback
