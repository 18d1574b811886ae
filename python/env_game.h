// One match stepped from outside: the game's rules and server/net's Match, with the caller as
// the player. The caller answers each frame it gets with one keys byte; the match applies it
// exactly as felsserver applies a keys datagram in a lockstep match, faults included, so a
// player that answers here as felsbot answers its socket plays felsarena's match frame for frame.
//
// Pings. The player end numbers its keys datagrams as felsbot does: the datagram that makes it
// known (the idle keys, before the first frame) carries ping 1, and each answer one more.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "arena/in_process.h"
#include "format/recording.h"
#include "server/game_adapter.h"
#include "server/net/datagram.h"
#include "server/net/match.h"
#include "server/net/observers.h"

namespace felspy {

// The end of the network that the caller holds; also the match's clock, which moves only when
// the match waits past a deadline with nothing to read (never in a lockstep match answered in
// time).
class CallerEnd : public fels::Transport, public fels::Clock {
  public:
    fels::ReceiveResult receive(fels::Datagram& out, fels::Nanos deadline) override;
    void send(std::span<const uint8_t> bytes, const fels::Endpoint& to) override;
    fels::Nanos now() const override { return now_; }

    // Queues one keys datagram for the match to read.
    void answer(uint8_t keys, uint8_t ping);
    // Whether a frame went out since the last call, and forgets it.
    bool takeSent() {
        const bool s = sent_;
        sent_ = false;
        return s;
    }
    const fels::FrameBytes& newest() const { return newest_; }

  private:
    fels::FrameBytes newest_{};  // the newest frame sent
    bool sent_ = false;
    bool queued_ = false;
    uint8_t keys_ = 0;
    uint8_t ping_ = 0;
    fels::Nanos now_ = 0;
};

// What one step did.
struct StepOutcome {
    int64_t reward = 0;       // score gained
    bool terminated = false;  // game over
    bool truncated = false;   // the frame limit, or the match ended otherwise
    uint32_t lost = 0;        // frames dropped on the wire before the frame received
};

class EnvGame {
  public:
    explicit EnvGame(const arena::Conditions& conditions) : conditions_(conditions) {}

    // Starts a new match on `seed`: frame 0 is then the newest frame. With `recording`, the
    // match writes its header and records there (the caller finishes it, after end()).
    void reset(uint64_t seed, fels::RecordingWriter* recording = nullptr);
    // Answers the newest frame with `keys`, then plays on until the next frame reaches the
    // player or the match ends. Requires running().
    StepOutcome step(uint8_t keys);

    bool started() const { return match_ != nullptr; }
    bool running() const { return match_ != nullptr && !match_->ended(); }
    const fels::FrameBytes& frame() const { return end_.newest(); }
    // The match's number of the newest frame received.
    uint32_t frameIndex() const { return frameIndex_; }
    uint64_t seed() const { return seed_; }
    // Frames the match has computed so far, the newest included.
    uint32_t framesPlayed() const {
        return match_->ended() ? match_->result().framesPlayed : match_->frame() + 1;
    }
    const fels::GameStats& stats() const { return rules_->game().stats(); }
    int ships() const { return rules_->game().ships(); }
    // The match's counts so far (frames dropped, late answers); after the end, its result.
    const fels::MatchResult& result() const { return match_->result(); }
    const arena::Conditions& conditions() const { return conditions_; }

  private:
    // Plays until a frame reaches the player or the match ends.
    void playToNextFrame();

    arena::Conditions conditions_;
    uint64_t seed_ = 0;
    uint8_t ping_ = 0;
    uint32_t frameIndex_ = 0;
    CallerEnd end_;
    std::unique_ptr<fels::GameRules> rules_;
    std::optional<fels::RecordingObserver> recorder_;
    fels::ObserverList observers_;
    std::unique_ptr<fels::Match> match_;
};

}  // namespace felspy
