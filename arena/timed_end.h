// A real-time match over a timed network, in process: the frames leave on felsserver's
// real-time schedule (frame n at n/60 s after the first keys datagram), and every datagram, both
// ways, takes a one-way delay drawn from the match's seed. Time is simulated: it moves only as
// the match waits, so a match plays as fast as its steps compute and the same seed and link
// always give the same match.
//
// The player end behaves as felsbot does on its socket: it sends the idle keys first; whenever
// it is free and a frame has arrived, it reads every frame that has arrived by then, keeps the
// newest, takes one frame step on it and, the step's time later (or when its hold ends), sends
// the step's keys. Frames that arrive while it computes or holds wait for the next read. Datagrams
// that overtake each other on the way arrive in the order of their arrival times, as on a network.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ai/ai.h"
#include "arena/player_address.h"
#include "link/frame_step.h"
#include "server/net/transport.h"

namespace arena {

// The player's step when none is given: a round figure above felsbot's mean control step (a few
// microseconds here), which leaves room for its wake-up and socket calls.
inline constexpr fels::Nanos kDefaultStepNs = 100'000;

// Delays of the timed network and the player's step, in nanoseconds.
struct TimedLink {
    fels::Nanos upNs = 0;      // base one-way delay of a keys datagram to the server
    fels::Nanos downNs = 0;    // base one-way delay of a frame to the player
    fels::Nanos jitterNs = 0;  // each delay is drawn uniformly over base ± this, never below 0
    fels::Nanos stepNs = 0;    // the player's frame step, from reading a frame to sending keys

    bool operator==(const TimedLink&) const = default;
};

class TimedPlayerEnd : public fels::Transport, public fels::Clock {
  public:
    static constexpr fels::Endpoint kAddress = kPlayerAddress;

    // `seed` is the match's; the delays take a generator of their own, so that the game and the
    // faults make the same draws with and without them.
    TimedPlayerEnd(AIControl& ai, const TimedLink& link, uint64_t seed);

    fels::ReceiveResult receive(fels::Datagram& out, fels::Nanos deadline) override;
    void send(std::span<const uint8_t> bytes, const fels::Endpoint& to) override;
    fels::Nanos now() const override { return now_; }

  private:
    template <class Packet>
    struct InFlight {
        fels::Nanos at;  // arrival time
        Packet packet;
    };
    // One delay of base ± jitter.
    fels::Nanos draw(fels::Nanos base);
    // When the player next reads frames: once it is free and a frame has arrived.
    fels::Nanos nextRead() const;
    // The player reads at `at` every frame that has arrived and steps on the newest.
    void readAndStep(fels::Nanos at);
    void sendKeys(fels::Nanos at, const KeysPacket& keys);

    FrameStep step_;
    TimedLink link_;
    uint64_t random_;                          // splitmix64 state
    std::vector<InFlight<FramePacket>> down_;  // frames on their way, by arrival
    std::vector<InFlight<KeysPacket>> up_;     // keys datagrams on their way, by arrival
    fels::Nanos playerFree_ = 0;               // the player computes or holds until then
    fels::Nanos holdFrom_ = 0;                 // from then until playerFree_ it holds an answer
    fels::Nanos now_ = 0;
};

}  // namespace arena
