// An in-process network on a virtual clock, for the built-in baseline player and for tests.
// Datagrams the server sends are handed, in one batch per destination, to the peer registered
// there the next time the server waits in receive(); peers answer with post(), naming the
// virtual time at which a datagram arrives. Time moves only while the server waits, so a
// whole match runs as fast as the game steps and always the same way.
#pragma once

#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "server/net/transport.h"

namespace fels {

class SimNetwork : public Transport, public Clock {
  public:
    struct Sent {
        Endpoint to;
        Nanos at = 0;  // virtual time of the send
        std::vector<uint8_t> bytes;
    };
    // Called with every datagram sent to the peer since its last batch, oldest first.
    using Peer = std::function<void(SimNetwork& net, std::span<const Sent> batch)>;

    explicit SimNetwork(Endpoint server) : server_(server) {}

    const Endpoint& server() const { return server_; }
    void addPeer(const Endpoint& at, Peer peer);
    // A datagram to the server, arriving at virtual time `arrival` (not before now). `size`
    // beyond bytes.size() stands for a datagram longer than the bytes given.
    void post(const Endpoint& from, std::span<const uint8_t> bytes, Nanos arrival);
    void post(const Endpoint& from, std::span<const uint8_t> bytes, Nanos arrival, size_t size);
    // From virtual time `at` on, receive() reports Interrupted (a player that exits).
    void interruptAt(Nanos at) { interruptAt_ = at; }

    Nanos now() const override { return now_; }
    // Lets virtual time pass outside a wait, as a slow step of the game would.
    void elapse(Nanos d) { now_ += d; }
    // Waits in virtual time. With nothing queued and kForever as the deadline no datagram
    // could ever come, so it returns Interrupted rather than hang.
    ReceiveResult receive(Datagram& out, Nanos deadline) override;
    void send(std::span<const uint8_t> bytes, const Endpoint& to) override;

    // Every datagram the server sent, in order, with its virtual send time; unless the log
    // is switched off, when it only holds what peers have not been handed yet.
    const std::vector<Sent>& sent() const { return sent_; }
    void keepLog(bool keep) { keepLog_ = keep; }
    // Hands peers what the server sent since its last wait (the end of a match has no wait).
    void flush() { deliver(); }

  private:
    struct Arrival {
        Nanos at;
        Datagram datagram;
    };
    struct PeerSlot {
        Endpoint at;
        Peer peer;
    };
    void deliver();

    Endpoint server_;
    Nanos now_ = 0;
    Nanos interruptAt_ = kForever;
    std::vector<PeerSlot> peers_;
    std::deque<Arrival> inbound_;  // sorted by arrival time, first come first at equal times
    std::vector<Sent> sent_;
    size_t delivered_ = 0;  // sent_[0, delivered_) were handed to peers
    bool keepLog_ = true;
};

}  // namespace fels
