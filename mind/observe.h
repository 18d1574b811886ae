// What the player had in mind after one control step: its tracks, its plan, the target it chose,
// the most urgent rock, its heading and what calibration did. Read from the AIControl after the
// step: the tracks, and the record the step keeps of what it decided (AIControl::lastStep). The
// player itself is never touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/ai.h"

namespace fels::mind {

// Target ids: rocks are their slot 0..99 in the step's tracks; the saucer has an id of its own.
inline constexpr int kSaucerId = StepRecord::kSaucerTarget;
inline constexpr int kNoTarget = StepRecord::kNoTarget;

// A rock or saucer track after the step.
struct TrackView {
    int16_t x = 0;  // newest position, screen units
    int16_t y = 0;
    int32_t vx = 0;  // eighths of a screen unit per frame
    int32_t vy = 0;
    int8_t radius = 0;  // hit radius, screen units
    int8_t scale = 0;   // rocks: 0 large, 15 medium, 14 small; the saucer: 0
    int32_t lastAimFrame = 0;
    // Rocks: the slot of the previous step's track that this one continues; -1: a new track.
    // The saucer: -1 (its track continues whenever the frame before showed one).
    int16_t source = -1;
    friend bool operator==(const TrackView&, const TrackView&) = default;
};

struct ShotView {
    int16_t x = 0;  // newest position, screen units
    int16_t y = 0;
    int8_t state = AIShot::kUnclassified;  // AIShot::kForeign or kOwn once classified
    int32_t fireFrame = -1;
    int16_t source = -1;
    friend bool operator==(const ShotView&, const ShotView&) = default;
};

struct MindFrame {
    bool seen = true;  // false: the frame was dropped on the wire; the state is the one before

    // The frame loop: the keys datagram the player sends next, and its counts of this frame.
    uint8_t keys = 0;
    uint8_t ping = 0;
    int lost = 0;
    int latency = 0;
    int keysDelay = 0;    // frames the echo's recent latencies say the keys act late
    int hiddenLag = 0;    // frames the player's own shots say they act later still
    int delayFrames = 0;  // the two together, as the step planned with them

    // Tracks after the step.
    int32_t frame = 0;  // the player's frame counter
    int32_t stamp = 0;  // the step stamp
    bool shipPresent = false;
    bool saucerPresent = false;
    TrackView saucer;
    std::vector<TrackView> rocks;
    std::vector<ShotView> shots;

    // Control after the step.
    uint8_t heading = 0;
    int32_t lastCalibFrame = -1;
    Plan plan;                     // held after the step (its turn pressed); all 0 unless valid
    int planTarget = kNoTarget;    // what the held plan aims at, while that track lives
    int chosen = kNoTarget;        // the target this step chose for a new plan
    Plan chosenPlan;               // that plan as chosen, before this step's turn; 0 unless valid
    int urgent = kNoTarget;        // the rock that reaches the ship first, if within 200 frames
    int urgentFrames = 0;          // its frames to collision
    std::vector<int16_t> firedAt;  // rocks fired at because the current heading hits them

    // Heading calibration in this step.
    bool calibrated = false;
    int calibShot = -1;  // the own shot whose flight matched a shot table row
    int calibRow = 0;    // that row
    int calibD = 0;      // the correction added to the heading, -128..127

    friend bool operator==(const MindFrame&, const MindFrame&) = default;
};

// Watches one AIControl step by step. Call before() ahead of the step and after() once it ran.
class StepObserver {
  public:
    // Nothing of the state before the step is needed: the step records its own decisions.
    void before(const AIControl&) {}
    // What the player had in mind after its step on `status`, `lost` and `latency` left `ai` and
    // returned `keys`. False, with `error`, when the step's record is not of that step (after()
    // without a step before it). The ping of `out` is left to the caller.
    bool after(const AIControl& ai, const GameStatus& status, int lost, int latency, uint8_t keys,
               MindFrame& out, std::string& error);

  private:
    int previousPlanTarget_ = kNoTarget;
};

// The row of the shot table that a plan fires on, with the heading it was taken at.
inline int planRow(uint8_t heading, const Plan& plan) {
    return (heading + plan.turn) & 0xFF;
}

}  // namespace fels::mind
