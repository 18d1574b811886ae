// The player's memory and decision: position histories, tracks, shot planning and the control
// step. One AIControl object holds all of it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ai/constants.h"
#include "ai/hidden_lag.h"
#include "ai/plan_types.h"
#include "ai/shot_table.h"
#include "link/protocol.h"
#include "screen/screen.h"

// A shot's history with its classification.
class AIShot : public PositionHist {
  public:
    static constexpr int32_t kUnclassified = 0;
    static constexpr int32_t kForeign = 1;
    static constexpr int32_t kOwn = 2;

    int32_t state = kUnclassified;
    int32_t fireFrame = -1;  // frame counter at which this own shot was fired; -1 = not estimated
};

// Squared length of the displacement (dx, dy) across the playfield's edges.
int torusDist2(int dx, int dy);
// The first ShotTable row (0..255) that holds every seen position of `shot` at its index, oldest
// first (the oldest at entry 0, the newest at entry histlen - 1); the positions predicted for
// lost frames are not compared. An entry without a path matches no position. -1 if none, and for
// a history longer than a row or with fewer than kCalibMinSeenEntries seen positions.
int shotTableRow(const PositionHist& shot);

// A rock's track, with what its drawing says of it.
struct RockTarget : Target {
    int8_t scale = 0;  // drawing scale: 0 large, 15 medium, 14 small
    int8_t type = 0;   // outline 1..4
};

// Every track the player keeps, carried from frame to frame by update().
struct TrackState {
    uint8_t shipPresent = 0;
    PositionHist ship;
    uint8_t saucerPresent = 0;
    Target saucer;
    RockTarget rocks[GameStatus::kMaxRocks];
    int32_t rockCount = 0;
    AIShot shots[GameStatus::kMaxShots];
    int32_t shotCount = 0;
    int32_t frame = 0;  // game frames since the start, unseen frames included
    // The slot of the previous frame's track that each rock and shot track continues; -1: a new
    // track. Entries from rockCount and shotCount on mean nothing.
    int32_t rockSource[GameStatus::kMaxRocks] = {};
    int32_t shotSource[GameStatus::kMaxShots] = {};

    // One frame: `lost` frames passed unseen since the previous call (0 normally, never < 0).
    void update(const GameStatus& gs, int lost);

    // Index of the old rock track that continues into r, or -1.
    static int matchRock(const RockTarget* old, int oldCount, const RockInfo& r, int lost);
    // matchRock for each of the `count` rocks, into match[0 .. count - 1]; the old tracks'
    // predictions are made once for all of them.
    static void matchRocks(const RockTarget* old, int oldCount, const RockInfo* rocks, int count,
                           int lost, int* match);
    // Index of the old shot track that continues into s, or -1.
    static int matchShot(const AIShot* old, int oldCount, const Position& s, int lost);
    // matchShot for each of the `count` shots, into match[0 .. count - 1], with the old tracks'
    // predictions made once for all of them.
    static void matchShots(const AIShot* old, int oldCount, const Position* shots, int count,
                           int lost, int* match);
};

// The keys delay that the control step plans for, from the latencies that the frame loop
// measures (keys datagrams the server's echo lags behind): the median of the last
// kLatencyWindowSteps. A run of up to 15 odd latencies moves nothing; a change that lasts moves
// it after 16 steps. Latencies above kMaxKeysDelayFrames count as that.
class KeysDelayEstimate {
  public:
    KeysDelayEstimate() { counts_[0] = kLatencyWindowSteps; }
    // One step's latency, 0..255.
    void add(int latency);
    // Frames by which keys are planned to act later than on the frame after their step.
    int frames() const { return delay_; }

  private:
    uint8_t recent_[kLatencyWindowSteps] = {};      // ring of the latest latencies, capped
    uint8_t counts_[kMaxKeysDelayFrames + 1] = {};  // how many of the ring hold each value
    int32_t next_ = 0;                              // the ring slot the next latency takes
    int32_t delay_ = 0;
};

// What one control step decided, written by the step as it decides: the mind reads it. Targets
// are rock slots of the step's tracks, kSaucerTarget or kNoTarget.
struct StepRecord {
    static constexpr int16_t kNoTarget = -1;
    static constexpr int16_t kSaucerTarget = GameStatus::kMaxRocks;
    // Why the step pressed the turn key it pressed, or none.
    enum class TurnReason : uint8_t {
        NoPlan,      // nothing to aim at: the ship keeps turning left
        PlanTurn,    // the held plan's turn
        PlanWait,    // the plan's turn is done: waiting for its shot
        PlanFiring,  // in the plan's firing phase, no turn
    };

    int32_t stamp = 0;        // the step stamp
    int32_t delayFrames = 0;  // the keys delay the step planned with
    uint8_t keys = 0;         // the keys it returned

    // calibrateHeading: the last own shot whose flight a shot table row held, that row, and the
    // correction added to the heading by all of this step's calibrations (-128..127).
    bool calibrated = false;
    int16_t calibShot = -1;
    uint8_t calibRow = 0;
    int8_t calibCorrection = 0;

    // fireAtRocksInSight: the rocks fired at because the heading hits them, in slot order.
    int16_t firedAtCount = 0;
    int16_t firedAt[GameStatus::kMaxRocks] = {};

    // planForMostUrgentRock, when the step looked for it: the rock that reaches the ship first
    // within kNoCollisionFrames (kNoTarget: none does), and its frames to collision.
    bool urgentSearched = false;
    int16_t urgent = kNoTarget;
    int16_t urgentFrames = 0;

    // chooseNewPlan: the target of the new plan, also when its search failed, and that plan as
    // chosen, before this step's turn (all 0 unless valid).
    int16_t chosen = kNoTarget;
    Plan chosenPlan;

    // turnTowardPlan: +1 left, -1 right, 0 none, and why.
    int8_t turn = 0;
    TurnReason turnReason = TurnReason::NoPlan;

    // A new step's record: nothing decided yet. Leaves firedAt's entries, which firedAtCount
    // bounds.
    void start(int32_t stepStamp, int32_t stepDelayFrames) {
        stamp = stepStamp;
        delayFrames = stepDelayFrames;
        calibrated = false;
        calibShot = -1;
        calibRow = 0;
        calibCorrection = 0;
        firedAtCount = 0;
        urgentSearched = false;
        urgent = kNoTarget;
        urgentFrames = 0;
        chosen = kNoTarget;
        chosenPlan = Plan{};
    }
};

// The player's whole memory: tracks first, then the control fields.
class AIControl {
  public:
    AIControl() = default;

    // One control step for the frame just decoded; returns the keys to send. `latency` is the
    // number of keys datagrams by which the frame's echo lags (0..255); the steady estimate of
    // the recent latencies (`keysDelay`) is the number of frames by which the keys of this step
    // are planned to act later than on the next frame. Without `latency` it is 0: keys act on
    // the next frame.
    KeysPacket process(const GameStatus& status, int lost, int latency = 0);

    // Searches with the contracts of planShotTab and shotHits with a keys delay, and of
    // framesToCollision.
    struct Searches {
        Plan (*plan)(const Position& ship, unsigned char heading, const Target& target, int maxTurn,
                     int delayFrames);
        bool (*hits)(unsigned char heading, const Target& target, int delayFrames);
        int (*collision)(const Target& target, const Position& ship);
    };
    // The same control step with `searches` in place of the member ones, so that searches can be
    // compared over whole games. The player itself calls the one above.
    KeysPacket process(const GameStatus& status, int lost, int latency, const Searches& searches);

    // The cheapest way to hit `target` from `ship` (which must be the start position) with at
    // most |maxTurn| (capped at 50) heading steps. Reads no member state. When the keys of a
    // step act `delayFrames` (>= 0) frames later than on the next frame, every candidate meets
    // the target that many frames later, so the target is predicted that much further at each
    // frame offset. A ship elsewhere fails an assertion that names this function without its
    // last parameter, whether the caller gave it or not.
    Plan planShotTab(const Position& ship, unsigned char heading, const Target& target, int maxTurn,
                     int delayFrames = 0);
    // Whether a shot fired in this step with `heading` meets `target` within 72 frames; with
    // keys that act `delayFrames` (>= 0) frames late, the shot and its meeting are that late.
    bool shotHits(unsigned char heading, const Target& target, int delayFrames = 0) const;
    // Frames (0..199) until `target` comes within reach of `ship`; 200 = not within 200.
    int framesToCollision(const Target& target, const Position& ship) const;
    // The rock slot that reaches the ship first, as a new plan would take it: the first of the
    // fewest framesToCollision under kNoCollisionFrames, with those frames in `frames`; -1 (and
    // `frames` untouched) when none does or no ship is present.
    int mostUrgentRock(int& frames) const;

    TrackState tracks;
    bool firedLastStep = false;
    int32_t lastCalibFrame = -1;  // fireFrame of the last own shot used for calibration
    uint8_t heading = 0;          // heading index: turn steps modulo 256
    uint8_t headingHist[kHeadingHistLen] = {};  // slot (stamp mod 100): heading in that step
    Plan plan;
    // Turn key of the previous step: +1 left, -1 right, 0 none. The game held it through the
    // frames lost since, which the next step adds to the heading.
    int8_t turnLastStep = 0;
    // The keys delay planned for, from the latencies of the recent steps.
    KeysDelayEstimate keysDelay;
    // The lag beyond that which the player's own shots show.
    HiddenLagEstimate hiddenLag;
    // What the latest step decided.
    StepRecord lastStep;

    // Frames by which the keys of a step are planned to act later than on the next frame: the
    // echo's delay and the hidden lag, together at most kMaxKeysDelayFrames. Every prediction
    // of what the keys meet reads this one sum.
    int delayFrames() const {
        return std::min(keysDelay.frames() + hiddenLag.frames(), kMaxKeysDelayFrames);
    }

  private:
    // The control step, the stages below in this order; `searches` offers plan, hits and
    // collision like Searches.
    template <class S>
    KeysPacket step(const GameStatus& status, int lost, int latency, const S& searches);

    // Takes the step's latency into keysDelay; returns the delay the step plans with.
    int planKeysDelay(int latency);
    // Adds to the heading what the previous step's turn key did in the `lost` unseen frames.
    void followHeldTurn(int lost);
    // Corrects the heading by the flight of every own shot not used yet that a shot table row
    // holds (kCalibMinEntries, kCalibMinSeenEntries), and tells hiddenLag of each.
    void calibrateHeading(int delay);
    // Writes the step's heading, before its turn, into the ring slot of `stamp`.
    void rememberHeading(int32_t stamp);
    // The firing phase of the held plan; true when it pressed fire.
    bool fireHeldPlan(KeysPacket& keys);
    // Fires at every rock the heading hits that was not aimed at within kAimHoldoffStamps;
    // true when it pressed fire.
    template <class S>
    bool fireAtRocksInSight(const S& searches, int32_t stamp, int delay, KeysPacket& keys);
    // Without a held plan: a plan for the saucer, else for the rock that reaches the ship first,
    // else for the cheapest rock (kPlanMaxTurn, the firing phases by target kind). Returns the
    // target chosen, also when its search failed; nullptr when none was.
    template <class S>
    Target* chooseNewPlan(const S& searches, int32_t stamp, int delay);
    template <class S>
    Target* planForSaucer(const S& searches, int delay);
    template <class S>
    Target* planForMostUrgentRock(const S& searches, int delay);
    template <class S>
    Target* planForCheapestRock(const S& searches, int32_t stamp, int delay);
    // Presses the held plan's next turn key, or counts down its wait; without a plan, left.
    void turnTowardPlan(KeysPacket& keys);
    // What the next step needs of this one: whether it fired, and its keys for hiddenLag.
    void finishStep(int32_t stamp, const KeysPacket& keys, int latency, bool fired);
    // The record's id of `target`, the saucer or a rock of the tracks.
    int16_t targetId(const Target* target) const;
};
