// The keys lag that the echo does not show, estimated from the player's own shots.
//
// Every own shot is first shown a fixed time after the fire press that made it took effect, and
// its shot table row is the heading the ship had then. The player knows which steps pressed fire
// and how far it had turned in each, so a lag H is borne out by a shot when some press of the
// player, H frames plus the echo's delay before the shot's first display, was made at a heading
// that differs from the row by the same amount as for the other shots of the ship's life: the
// counted heading is off from the true one by a constant until the ship comes back. A lag that
// explains all of the latest shots, and no other lag that does, is one unambiguous fit; the
// estimate is the median of the recent fits, so that a few odd shots move nothing.
#pragma once

#include <climits>
#include <cstdint>

#include "ai/constants.h"

class HiddenLagEstimate {
  public:
    HiddenLagEstimate() = default;

    // The keys of the control step with stamp `stamp` (later than the last one's; the stamps
    // between were frames the player never saw, in which the game held the last step's keys).
    // `latency` is the step's own: keys datagrams by which its frame's echo lags, one datagram
    // per step. The echo says when each step's keys reached the game; only what comes after
    // that is the lag estimated here. `shipPresent`: whether the step saw the ship.
    void step(int32_t stamp, uint8_t keys, int latency, bool shipPresent);
    // An own shot whose flight shot table row `row` holds from its first entry on, shown first
    // in the frame whose step has stamp `shown`. Only shots of the latest `kLagRingStamps`
    // stamps are looked at.
    void shot(int32_t shown, uint8_t row);
    // Frames by which keys act later than the echo's delay says; 0 until fits show otherwise.
    int frames() const { return lag_; }

    // Fits taken so far (for the mind's panel and tests).
    int fits() const { return fitCount_; }

  private:
    // A press that could have fired a shot: the lag it means and the offset between the shot's
    // row and the heading counted at the press.
    struct Candidate {
        uint8_t lag = 0;
        uint8_t offset = 0;
    };
    struct Shot {
        Candidate candidates[kLagCandidates] = {};
        int32_t count = 0;
    };
    struct Slot {
        int32_t stamp = INT32_MIN;  // the stamp this slot holds, or none yet
        uint8_t heading = 0;        // turns counted before this stamp's turn, modulo 256
        // Frames between the step and the first frame whose echo shows its keys; -1 until the
        // echo has shown them.
        int16_t echoFrames = -1;
        bool press = false;  // fire pressed here and released in the stamp before
    };

    void record(int32_t stamp, bool press);
    // Marks the steps whose keys the echo of this step, `latency` datagrams behind, shows first.
    void echoed(int latency);
    // The only lag that explains every shot of the window, or -1 for none or several; `fits`
    // is set to how many do.
    int fit(int* fits) const;
    void addSample(int lag);

    Slot ring_[kLagRingStamps];
    int32_t lastStamp_ = INT32_MIN;
    int32_t stepStamps_[kLagRingStamps] = {};  // ring of the stamps of the latest steps
    int32_t steps_ = 0;                        // steps taken
    int32_t echoedSteps_ = 0;                  // the steps whose keys the echo has shown
    uint8_t lastKeys_ = 0;
    uint8_t heading_ = 0;             // the turns counted so far, calibration left out
    int32_t lastAbsent_ = INT32_MIN;  // the stamp of the latest step without the ship
    Shot window_[kLagFitShots];       // ring of the latest shots of this ship's life
    int32_t windowCount_ = 0;
    int32_t windowNext_ = 0;
    uint8_t samples_[kLagSamples] = {};  // ring of the latest fits, all 0 at the start
    int32_t sampleNext_ = 0;
    int32_t fitCount_ = 0;
    int32_t lag_ = 0;
};
