// felsbot's own player as a policy: its frame step (decoding, tracking, control) on frames
// handed in one at a time, as felsbot's frame loop hands it the frames of its socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ai/ai.h"
#include "link/frame_step.h"
#include "mind/observe.h"

namespace felspy {

class Policy {
  public:
    // With `watch`, every step is also read as felsmind reads it (mind()), at the cost of a
    // copy of the player's memory per step.
    explicit Policy(bool watch);

    // The keys that answer `frame`. A stale frame (a copy, or older than one already seen)
    // decides nothing: it gives the keys of the last answer, and the ping counter stays.
    // False with `error` only when the watch disagreed with the step (a fault of the watch).
    bool act(const FramePacket& frame, uint8_t& keys, std::string& error);

    const AIControl& ai() const { return *ai_; }
    const FrameStep& loop() const { return loop_; }
    // The ping of the keys datagram the last answer went out in.
    uint8_t ping() const { return ping_; }
    // What the player had in mind after its last step, when watched and a step was taken.
    const fels::mind::MindFrame* mind() const { return mind_ ? &*mind_ : nullptr; }
    bool watched() const { return watch_ != nullptr; }

  private:
    // The player's memory is large: on the heap, one per game.
    std::unique_ptr<AIControl> ai_;
    FrameStep loop_;
    std::unique_ptr<fels::mind::StepObserver> watch_;
    std::optional<fels::mind::MindFrame> mind_;
    uint8_t keys_ = KeysPacket::kAlways;
    uint8_t ping_ = 0;
};

}  // namespace felspy
