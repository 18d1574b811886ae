// One match in process: the game's rules, server/net's Match for pacing and faults, and the
// player's frame step, joined by a network that is only a function call. No sockets, no clock.
//
// The player end behaves on this network as felsbot does on its socket: it sends the idle keys
// before its first frame; each time the match waits for an answer, it reads every frame sent
// since, keeps the newest, takes one frame step on it and sends the step's keys at once. Over
// loopback lockstep, without faults or with dropped frames and late keys, felsbot sees exactly
// that sequence, so a match here gives the same frames and keys as felsserver --run-player
// felsbot on the same seed. Duplicated and swapped frames are not offered here; felsbot takes
// the newer frame of a pair and skips the stale one whether it reads the pair in one pass or in
// two, which this end does too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "arena/player_address.h"
#include "arena/timed_end.h"
#include "link/frame_step.h"
#include "server/net/match.h"
#include "server/net/net_constants.h"
#include "server/net/options.h"

namespace arena {

// Frames in one minute of match time (60 frames per second).
inline constexpr uint32_t kFramesPerMinute = 3600;

// The conditions of a match; the same for every seed of a run.
struct Conditions {
    uint32_t frames = fels::kDefaultMatchFrames;
    bool continueAfterGameOver = false;
    uint32_t dropPpm = 0;          // parts per million
    uint32_t keysDelayFrames = 0;  // keys act this many frames late
    uint32_t latencyFrames = 0;    // keys reach the game this many frames late; the echo shows it
    // Real time at 60 frames a second over `link` (TimedPlayerEnd) in place of lockstep.
    bool timed = false;
    TimedLink link;

    bool operator==(const Conditions&) const = default;
};

// What one match leaves.
struct Played {
    uint64_t seed = 0;
    fels::MatchResult result;
    // Score after every whole minute the match lasted (3600 frames each), in order.
    std::vector<int64_t> scoreByMinute;
};

// felsserver's options for the same conditions, as `felsserver --run-player felsbot` takes
// them: lockstep, or --fps 60 for a timed link; the other options at their defaults.
fels::ServerOptions serverOptions(uint64_t seed, const Conditions& c);

// The match options felsserver plays those options with.
fels::MatchOptions matchOptions(uint64_t seed, const Conditions& c);

// The header felsserver writes for a --run-player match under these conditions.
fels::RecordingHeader recordingHeader(uint64_t seed, const Conditions& c);

// The network between the match and the player's frame step; also the match's clock, which
// moves only when the match waits past a deadline with nothing to read.
class PlayerEnd : public fels::Transport, public fels::Clock {
  public:
    static constexpr fels::Endpoint kAddress = kPlayerAddress;

    explicit PlayerEnd(AIControl& ai);

    fels::ReceiveResult receive(fels::Datagram& out, fels::Nanos deadline) override;
    void send(std::span<const uint8_t> bytes, const fels::Endpoint& to) override;
    fels::Nanos now() const override { return now_; }

    uint64_t framesSeen() const { return framesSeen_; }

  private:
    void sendKeys();

    FrameStep step_;
    FramePacket newest_{};  // the newest frame not yet read by the player
    bool frameWaiting_ = false;
    uint64_t framesSeen_ = 0;  // frames the player took a step on
    // Keys datagrams on their way to the match, oldest first from inboundRead_.
    std::vector<KeysPacket> inbound_;
    size_t inboundRead_ = 0;
    fels::Nanos now_ = 0;
};

// Plays one match of the built-in player on `seed`. With `recording`, writes the header and
// every record felsserver would write for the same match (the caller opens and finishes it).
Played playMatch(uint64_t seed, const Conditions& c, fels::RecordingWriter* recording = nullptr);

}  // namespace arena
