#include "arena/timed_end.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "link/stale_frame.h"
#include "server/game/splitmix.h"

namespace arena {

namespace {

// Mixed into the match seed so that the delays do not repeat the faults' draws.
constexpr uint64_t kDelaySeedMix = 0x6a09e667f3bcc909;

// Inserts `item` after everything that arrives no later, so that equal times keep send order.
template <class Flight>
void insertByArrival(std::vector<Flight>& flights, const Flight& item) {
    const auto at = std::upper_bound(flights.begin(), flights.end(), item.at,
                                     [](fels::Nanos t, const Flight& x) { return t < x.at; });
    flights.insert(at, item);
}

}  // namespace

TimedPlayerEnd::TimedPlayerEnd(AIControl& ai, const TimedLink& link, uint64_t seed)
    : step_(ai), link_(link), random_(seed ^ kDelaySeedMix) {
    assert(link.upNs >= 0 && link.downNs >= 0 && link.jitterNs >= 0 && link.stepNs >= 0);
    // felsbot's first pass sends the idle keys before it waits for a frame.
    sendKeys(0, step_.nextKeys(0));
}

fels::Nanos TimedPlayerEnd::draw(fels::Nanos base) {
    if (link_.jitterNs == 0) return base;
    // The modulo's bias over a span of at most a few million is below 10^-12.
    const uint64_t z = fels::splitMix64(random_);
    const auto span = static_cast<uint64_t>(2 * link_.jitterNs + 1);
    return std::max<fels::Nanos>(0, base - link_.jitterNs + static_cast<fels::Nanos>(z % span));
}

void TimedPlayerEnd::sendKeys(fels::Nanos at, const KeysPacket& keys) {
    insertByArrival(up_, InFlight<KeysPacket>{at + draw(link_.upNs), keys});
}

void TimedPlayerEnd::send(std::span<const uint8_t> bytes, const fels::Endpoint& to) {
    assert(to == kAddress && bytes.size() == sizeof(FramePacket));
    (void)to;
    InFlight<FramePacket> f{now_ + draw(link_.downNs), {}};
    std::memcpy(&f.packet, bytes.data(), sizeof f.packet);
    insertByArrival(down_, f);
}

fels::Nanos TimedPlayerEnd::nextRead() const {
    if (down_.empty()) return fels::kForever;
    return std::max(playerFree_, down_.front().at);
}

void TimedPlayerEnd::readAndStep(fels::Nanos at) {
    // felsbot watches its socket while it holds an answer, so a frame that came meanwhile keeps
    // its own arrival time; one that came while it computed carries the time it is read.
    const fels::Nanos came = down_.front().at > holdFrom_ ? down_.front().at : at;
    // Every frame that has arrived is read; the newest is kept, as felsbot's drain keeps it.
    size_t read = 0;
    FramePacket newest = down_.front().packet;
    while (read < down_.size() && down_[read].at <= at) {
        if (read > 0 && replacesFrame(down_[read].packet, newest)) newest = down_[read].packet;
        ++read;
    }
    down_.erase(down_.begin(), down_.begin() + static_cast<std::ptrdiff_t>(read));
    playerFree_ = holdFrom_ = at;
    // A stale frame brings no decision, and felsbot then sends nothing.
    if (!step_.receive(newest, came)) return;
    // Held, when the timing asks, so that the answer reaches the server mid-interval.
    holdFrom_ = at + link_.stepNs;
    playerFree_ = step_.leaveAt(holdFrom_);
    sendKeys(playerFree_, step_.nextKeys(playerFree_));
}

fels::ReceiveResult TimedPlayerEnd::receive(fels::Datagram& out, fels::Nanos deadline) {
    // The match sends nothing while it waits here, so every frame the player can read before
    // `deadline` is already on its way.
    for (;;) {
        const fels::Nanos keysAt = up_.empty() ? fels::kForever : up_.front().at;
        const fels::Nanos readAt = nextRead();
        if (keysAt != fels::kForever && keysAt <= readAt && keysAt <= deadline) {
            now_ = std::max(now_, keysAt);
            const KeysPacket k = up_.front().packet;
            up_.erase(up_.begin());
            putKeysDatagram(k, out);
            return fels::ReceiveResult::Received;
        }
        if (readAt != fels::kForever && readAt <= deadline) {
            now_ = std::max(now_, readAt);
            readAndStep(readAt);
            continue;
        }
        if (deadline == fels::kForever) return fels::ReceiveResult::Interrupted;
        now_ = std::max(now_, deadline);
        return fels::ReceiveResult::Timeout;
    }
}

}  // namespace arena
