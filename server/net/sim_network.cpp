/*
 * Plays a network in virtual time. Sending only appends to a log, which the next receive() hands
 * to the peers before it looks for input. Their posted answers wait in a queue sorted by arrival,
 * and the clock then jumps to the first one due or to the deadline.
 */
#include "server/net/sim_network.h"

#include <algorithm>
#include <cstring>

namespace fels {

void SimNetwork::addPeer(const Endpoint& at, Peer peer) {
    peers_.push_back({at, std::move(peer)});
}

void SimNetwork::post(const Endpoint& from, std::span<const uint8_t> bytes, Nanos arrival) {
    post(from, bytes, arrival, bytes.size());
}

void SimNetwork::post(const Endpoint& from, std::span<const uint8_t> bytes, Nanos arrival,
                      size_t size) {
    Arrival a{std::max(arrival, now_), Datagram{}};
    a.datagram.from = from;
    // Keeps the full length even where the copy below is cut to the buffer.
    a.datagram.size = std::max(size, bytes.size());
    if (!bytes.empty())
        std::memcpy(a.datagram.bytes.data(), bytes.data(),
                    std::min(bytes.size(), a.datagram.bytes.size()));
    // With 5, 5, 9 queued, a new 5 goes in at index 2.
    auto at = std::upper_bound(inbound_.begin(), inbound_.end(), a.at,
                               [](Nanos t, const Arrival& x) { return t < x.at; });
    inbound_.insert(at, std::move(a));
}

void SimNetwork::deliver() {
    while (delivered_ < sent_.size()) {
        const size_t first = delivered_;
        delivered_ = sent_.size();
        for (auto& slot : peers_) {
            // Copies, because a peer that sends from its callback can reallocate sent_; the outer
            // loop then delivers those datagrams too.
            std::vector<Sent> batch;
            for (size_t i = first; i < delivered_; ++i)
                if (sent_[i].to == slot.at) batch.push_back(sent_[i]);
            if (!batch.empty()) slot.peer(*this, batch);
        }
    }
    if (!keepLog_) {
        sent_.clear();
        delivered_ = 0;
    }
}

ReceiveResult SimNetwork::receive(Datagram& out, Nanos deadline) {
    deliver();
    if (now_ >= interruptAt_) return ReceiveResult::Interrupted;
    const Nanos until = std::min(deadline, interruptAt_);
    if (!inbound_.empty() && inbound_.front().at <= until) {
        // elapse() may already have passed the arrival time, and the clock must not run back.
        now_ = std::max(now_, inbound_.front().at);
        out = inbound_.front().datagram;
        inbound_.pop_front();
        return ReceiveResult::Received;
    }
    if (until == kForever) return ReceiveResult::Interrupted;
    now_ = std::max(now_, until);
    return now_ >= interruptAt_ ? ReceiveResult::Interrupted : ReceiveResult::Timeout;
}

void SimNetwork::send(std::span<const uint8_t> bytes, const Endpoint& to) {
    sent_.push_back({to, now_, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

}  // namespace fels
