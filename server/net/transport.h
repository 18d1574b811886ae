// What the match needs of the network and of time. The match runs over a real UDP socket
// (UdpTransport) or over SimNetwork, an in-process network on a virtual clock that the
// built-in baseline player and the tests use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "server/net/net_constants.h"

namespace fels {

// An IPv4 address and UDP port, both in host byte order.
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

std::string formatEndpoint(const Endpoint& e);  // "127.0.0.1:40000"

struct Datagram {
    Endpoint from;
    size_t size = 0;  // real length; only the first kReceiveBufferBytes are kept
    std::array<uint8_t, kReceiveBufferBytes> bytes{};

    std::span<const uint8_t> kept() const {
        return {bytes.data(), size < bytes.size() ? size : bytes.size()};
    }
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Nanos now() const = 0;  // monotonic
};

enum class ReceiveResult {
    Received,     // one datagram is in `out`
    Timeout,      // the deadline came first
    Interrupted,  // something outside the network wants the match to stop (player exit, signal)
};

class Transport {
  public:
    virtual ~Transport() = default;
    // Waits for one datagram until `deadline` (Clock time; kForever waits without limit).
    // A deadline in the past only takes what is already queued.
    virtual ReceiveResult receive(Datagram& out, Nanos deadline) = 0;
    virtual void send(std::span<const uint8_t> bytes, const Endpoint& to) = 0;
    // The match has its client: a transport may give the client's datagrams a queue of their
    // own, so that a flood from other senders cannot crowd them out.
    virtual void clientKnown(const Endpoint& /*client*/) {}
};

}  // namespace fels
