// The control step over scripted frames: the plan's phases and keys, target choice and the
// 70-stamp hold-off, heading calibration from own shots, and the turn held through lost frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "tests/ai/scripted_game.h"

namespace {

constexpr uint8_t kIdle = KeysPacket::kAlways;
constexpr uint8_t kL = KeysPacket::kAlways | KeysPacket::kLeft;
constexpr uint8_t kR = KeysPacket::kAlways | KeysPacket::kRight;
constexpr uint8_t kF = KeysPacket::kAlways | KeysPacket::kFire;
constexpr uint8_t kFL = kF | KeysPacket::kLeft;

// Builds the frames that the decoder would deliver and runs control steps on them. The ship sits
// at its start position unless a test takes it away.
class ControlStep : public testing::Test {
  protected:
    ControlStep() {
        gs.shipPresent = true;
        gs.shipX = kShipStart.x;
        gs.shipY = kShipStart.y;
    }

    uint8_t step(int lost = 0) { return ai.process(gs, lost).keys; }

    // Runs n steps on the same frame and returns their keys.
    std::vector<uint8_t> steps(int n) {
        std::vector<uint8_t> keys;
        for (int i = 0; i < n; ++i) keys.push_back(step());
        return keys;
    }

    void addRock(Position p, int scale, int type = 1) {
        gs.rocks[gs.rockCount++] = RockInfo{p.x, p.y, type, scale};
    }

    int stamp() const { return ai.tracks.frame + kStampAheadFrames; }

    static Plan planOf(int turn, int waitFrames, int fireFrames) {
        Plan p;
        p.turn = turn;
        p.waitFrames = waitFrames;
        p.flightFrames = 10;
        p.fireFrames = fireFrames;
        p.valid = true;
        return p;
    }

    AIControl ai;
    GameStatus gs;
};

TEST_F(ControlStep, EmptyScreenTurnsLeftOneStepPerFrame) {
    for (int i = 1; i <= 300; ++i) {
        ASSERT_EQ(step(), kL) << "step " << i;
        ASSERT_EQ(ai.heading, static_cast<uint8_t>(i)) << "step " << i;
        // The ring holds the heading before this step's turn.
        ASSERT_EQ(ai.headingHist[stamp() % kHeadingHistLen], static_cast<uint8_t>(i - 1));
        ASSERT_FALSE(ai.firedLastStep);
    }
}

TEST_F(ControlStep, NoShipStillTurnsLeft) {
    gs.shipPresent = false;
    EXPECT_EQ(steps(5), (std::vector<uint8_t>{kL, kL, kL, kL, kL}));
    EXPECT_EQ(ai.heading, 5);
}

// A held plan carried out on an empty screen: the keys of each step until it ends (the last
// step of each sequence already turns left again because the plan is over).
struct PlanRun {
    const char* what;
    int turn, waitFrames, fireFrames;
    bool firedLastStep;
    std::vector<uint8_t> keys;
};

void PrintTo(const PlanRun& c, std::ostream* os) {
    *os << c.what;
}

class HeldPlan : public ControlStep, public testing::WithParamInterface<PlanRun> {};

TEST_P(HeldPlan, PressesKeysPhaseByPhase) {
    const PlanRun& c = GetParam();
    ai.plan = planOf(c.turn, c.waitFrames, c.fireFrames);
    ai.firedLastStep = c.firedLastStep;
    const int n = static_cast<int>(c.keys.size());
    EXPECT_EQ(steps(n), c.keys);
    EXPECT_FALSE(ai.plan.valid);
    int turns = 0;
    for (uint8_t k : c.keys)
        turns += (k & KeysPacket::kLeft) ? 1 : (k & KeysPacket::kRight) ? -1 : 0;
    EXPECT_EQ(ai.heading, static_cast<uint8_t>(turns));
}

INSTANTIATE_TEST_SUITE_P(
    FiringPhase, HeldPlan,
    testing::Values(
        // Fire on the odd counts, never in two consecutive steps of one plan.
        PlanRun{"large_rock_7", 0, 0, 7, false, {kF, kIdle, kF, kIdle, kF, kIdle, kFL}},
        PlanRun{"medium_rock_5", 0, 0, 5, false, {kF, kIdle, kF, kIdle, kFL}},
        PlanRun{"small_rock_1", 0, 0, 1, false, {kFL}},
        // The previous step fired: the first press is skipped, the count still goes down.
        PlanRun{"after_fire_7", 0, 0, 7, true, {kIdle, kIdle, kF, kIdle, kF, kIdle, kFL}},
        PlanRun{"after_fire_1", 0, 0, 1, true, {kL}},
        // Turning, then waiting, then firing.
        PlanRun{"turn_left_wait", 2, 1, 1, false, {kL, kL, kIdle, kFL}},
        PlanRun{"turn_right_wait", -2, 2, 1, false, {kR, kR, kIdle, kIdle, kFL}},
        PlanRun{"turn_then_fire_5", 1, 0, 5, false, {kL, kF, kIdle, kF, kIdle, kFL}},
        // A negative wait counts as done.
        PlanRun{"negative_wait", 0, -3, 1, false, {kFL}}),
    [](const testing::TestParamInfo<PlanRun>& info) { return std::string(info.param.what); });

// Frames lost after a turn key: the game held that key through them.
struct LostRun {
    const char* what;
    bool planHeld;
    int turn, waitFrames;
    int lost;         // for the second step
    uint8_t keys;     // of the second step
    int headingMove;  // in the second step, modulo 256
    int turnAfter;    // plan.turn after the second step
};

void PrintTo(const LostRun& c, std::ostream* os) {
    *os << c.what;
}

class LostFrames : public ControlStep, public testing::WithParamInterface<LostRun> {};

TEST_P(LostFrames, TurnKeyHeldThroughLostFramesMovesTheHeading) {
    const LostRun& c = GetParam();
    if (c.planHeld) ai.plan = planOf(c.turn, c.waitFrames, 1);
    step();
    const uint8_t before = ai.heading;
    EXPECT_EQ(step(c.lost), c.keys);
    EXPECT_EQ(static_cast<uint8_t>(ai.heading - before), static_cast<uint8_t>(c.headingMove));
    if (c.planHeld) {
        EXPECT_EQ(ai.plan.turn, c.turnAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Delta, LostFrames,
    testing::Values(
        LostRun{"no_plan_lost_0", false, 0, 0, 0, kL, 1, 0},
        LostRun{"no_plan_lost_1", false, 0, 0, 1, kL, 2, 0},
        LostRun{"no_plan_lost_3", false, 0, 0, 3, kL, 4, 0},
        // Left, then lost 1: one more step of heading and one fewer step of turn left to do.
        LostRun{"left_plan_lost_1", true, 5, 0, 1, kL, 2, 2},
        LostRun{"right_plan_lost_1", true, -5, 0, 1, kR, -2, -2},
        // The plan overshot: it turns back.
        LostRun{"left_overshoot_lost_2", true, 1, 0, 2, kR, 1, -1},
        // No turn key in the first step: nothing to correct.
        LostRun{"waiting_plan_lost_3", true, 0, 5, 3, kIdle, 0, 0},
        // lost x turn taken as a signed 8-bit value: 200 is -56.
        LostRun{"left_plan_lost_200", true, 5, 0, 200, kL, -55, 59}),
    [](const testing::TestParamInfo<LostRun>& info) { return std::string(info.param.what); });

TEST_F(ControlStep, LostFramesInTheFirstStepChangeNothing) {
    EXPECT_EQ(step(5), kL);
    EXPECT_EQ(ai.heading, 1);
    EXPECT_EQ(ai.tracks.frame, 6);
}

// ---- Target choice and stamps ------------------------------------------------------------------

// Where a shot fired with heading index `row` is displayed `entry` frames after its first display.
Position onRow(int row, int entry) {
    const ShotEntry& e = ShotTable[row][entry];
    return Position{e.x, e.y};
}

TEST_F(ControlStep, NoRockEligibleUntilStamp71) {
    // A large rock on the flight of heading 68 and far from the ship: it never becomes urgent, so
    // only the opportunistic rule and the cheapest-rock search can take it, and only once its
    // lastAimFrame 0 lies more than 70 stamps back.
    addRock(onRow(68, 20), kLargeRockScale);
    for (int i = 1; i <= 68; ++i) {
        ASSERT_EQ(step(), kL) << "step " << i << ", stamp " << stamp();
        ASSERT_FALSE(ai.plan.valid);
    }
    ASSERT_EQ(ai.heading, 68);
    EXPECT_EQ(step(), kFL);  // stamp 71
    EXPECT_EQ(ai.tracks.rocks[0].lastAimFrame, 71);
    EXPECT_FALSE(ai.plan.valid);  // just stamped: not a candidate for the cheapest rock either
    // Left alone for 70 stamps, then planned (row 153, direction 203, is one unit from row 68).
    for (int s = 72; s <= 141; ++s) {
        ASSERT_EQ(step(), kL) << "stamp " << stamp();
        ASSERT_FALSE(ai.plan.valid) << "stamp " << stamp();
    }
    step();  // stamp 142
    EXPECT_TRUE(ai.plan.valid);
    EXPECT_EQ(ai.tracks.rocks[0].lastAimFrame, 142);
    EXPECT_EQ(ai.plan.fireFrames, kLargeRockFireFrames);
}

TEST_F(ControlStep, EveryRockTheHeadingHitsIsStamped) {
    ai.tracks.frame = 1000;
    addRock(onRow(0, 15), kLargeRockScale);
    addRock(onRow(10, 20), kLargeRockScale);  // not on this heading's flight
    addRock(onRow(0, 30), kMediumRockScale);
    EXPECT_EQ(step(), kFL);  // one fire key; the plan for the rock off this flight turns left
    EXPECT_EQ(ai.tracks.rocks[0].lastAimFrame, 1003);
    EXPECT_EQ(ai.tracks.rocks[2].lastAimFrame, 1003);
    // The cheapest plan is for the one rock left.
    EXPECT_EQ(ai.tracks.rocks[1].lastAimFrame, 1003);
    ASSERT_TRUE(ai.plan.valid);
    EXPECT_GT(ai.plan.turn, 0);
}

TEST_F(ControlStep, OpportunisticFireMakesThePlanSkipItsPress) {
    ai.tracks.frame = 1000;
    addRock(onRow(0, 15), kLargeRockScale);
    ai.plan = planOf(1, 0, 1);
    EXPECT_EQ(step(), kFL);  // fired at the rock on the flight of heading 0; the plan turns
    EXPECT_EQ(ai.tracks.rocks[0].lastAimFrame, 1003);
    EXPECT_EQ(step(), kL);  // the plan's one press falls right after a fire: skipped, plan over
    EXPECT_FALSE(ai.plan.valid);
}

struct KindCase {
    const char* what;
    bool saucer;
    int scale;
    int fireFrames;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.what;
}

class NewPlan : public ControlStep, public testing::WithParamInterface<KindCase> {};

TEST_P(NewPlan, FiringPhaseLengthByTargetKind) {
    // 40 units from the ship: reached already, so chosen in the very first step.
    const KindCase& c = GetParam();
    if (c.saucer) {
        gs.saucerPresent = true;
        gs.saucerX = 564;
        gs.saucerY = 524;
        gs.saucerScale = 15;
    } else {
        addRock({564, 524}, c.scale);
    }
    step();
    ASSERT_TRUE(ai.plan.valid);
    EXPECT_EQ(ai.plan.turn, 0);
    EXPECT_EQ(ai.plan.fireFrames, c.fireFrames);
    const Target& chosen = c.saucer ? ai.tracks.saucer : ai.tracks.rocks[0];
    EXPECT_EQ(chosen.lastAimFrame, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NewPlan,
    testing::Values(KindCase{"saucer", true, 0, 1}, KindCase{"large_rock", false, 0, 7},
                    KindCase{"medium_rock", false, 15, 5}, KindCase{"small_rock", false, 14, 1}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.what); });

TEST_F(ControlStep, SaucerGoesBeforeTheMostUrgentRock) {
    addRock({564, 524}, kLargeRockScale);
    gs.saucerPresent = true;
    gs.saucerX = 700;
    gs.saucerY = 524;
    step();
    ASSERT_TRUE(ai.plan.valid);
    EXPECT_EQ(ai.plan.fireFrames, kSaucerFireFrames);
    EXPECT_EQ(ai.tracks.saucer.lastAimFrame, 3);
    EXPECT_EQ(ai.tracks.rocks[0].lastAimFrame, 0);
}

TEST_F(ControlStep, MostUrgentRockLowestSlotOnATie) {
    addRock({524, 800}, kLargeRockScale);  // far, never reaches the ship
    addRock({564, 524}, kMediumRockScale);
    addRock({524, 564}, kLargeRockScale);
    step();
    ASSERT_TRUE(ai.plan.valid);
    EXPECT_EQ(ai.plan.fireFrames, kMediumRockFireFrames);
    EXPECT_EQ(ai.tracks.rocks[0].lastAimFrame, 0);
    EXPECT_EQ(ai.tracks.rocks[1].lastAimFrame, 3);
    EXPECT_EQ(ai.tracks.rocks[2].lastAimFrame, 0);
}

TEST_F(ControlStep, FailedSearchStillStampsItsRock) {
    // A drawing scale without a radius leaves the radius 0: no search can hit the rock, yet it
    // has reached the ship and is the most urgent.
    ai.tracks.frame = 1000;
    addRock({564, 524}, 5);
    EXPECT_EQ(step(), kL);
    EXPECT_FALSE(ai.plan.valid);
    EXPECT_EQ(ai.tracks.rocks[0].lastAimFrame, 1003);
}

TEST_F(ControlStep, FailedUrgentSearchGivesWayToTheCheapestRock) {
    ai.tracks.frame = 1000;
    addRock({564, 524}, 5);
    addRock(onRow(3, 20), kLargeRockScale);
    step();
    EXPECT_TRUE(ai.plan.valid);
    EXPECT_EQ(ai.plan.fireFrames, kLargeRockFireFrames);
    EXPECT_EQ(ai.tracks.rocks[0].lastAimFrame, 0);
    EXPECT_EQ(ai.tracks.rocks[1].lastAimFrame, 1003);
}

// ---- Heading calibration ------------------------------------------------------------------------

// Own shots: the fixture plays a shot along one shot table row, one entry per frame.
class Calibration : public ControlStep {
  protected:
    // Runs n steps; a shot first displayed in the step with frame counter `firstFrame` follows
    // `row` from `firstEntry` on.
    void run(int n, int row, int firstFrame, int firstEntry = 0) {
        for (int i = 0; i < n; ++i) {
            const int k = ai.tracks.frame + 1 - firstFrame + firstEntry;
            gs.shotCount = 0;
            if (ai.tracks.frame + 1 >= firstFrame && k < kShotEntries)
                gs.shots[gs.shotCount++] = onRow(row, k);
            step();
        }
    }

    std::vector<uint8_t> ring() const {
        return std::vector<uint8_t>(ai.headingHist, ai.headingHist + kHeadingHistLen);
    }

    // The ring shifted by d, as a calibration leaves it before it records its own step.
    static std::vector<uint8_t> shifted(std::vector<uint8_t> r, int d) {
        for (uint8_t& h : r) h = static_cast<uint8_t>(h + d);
        return r;
    }
};

TEST_F(Calibration, MatchShiftsHeadingAndTheWholeRing) {
    // First displayed in frame 21: fired in the step with stamp 21 (frame 19), which recorded
    // heading 18. The shot flies along row 23, so the count is 5 behind the ship.
    run(30, 23, 21);  // frames 1..30: 10 positions, not yet an own shot
    ASSERT_EQ(ai.lastCalibFrame, -1);
    ASSERT_EQ(ai.headingHist[21], 18);
    ASSERT_EQ(ai.heading, 30);
    std::vector<uint8_t> expected = shifted(ring(), 5);
    run(1, 23, 21);  // frame 31: the 11th position
    ASSERT_EQ(ai.tracks.shots[0].state, AIShot::kOwn);
    ASSERT_EQ(ai.tracks.shots[0].fireFrame, 21);
    EXPECT_EQ(ai.lastCalibFrame, 21);
    EXPECT_EQ(ai.heading, 30 + 5 + 1);
    expected[33] = 35;  // recorded in this step after the correction
    EXPECT_EQ(ring(), expected);
    // The shot flies on and is not used again.
    run(20, 23, 21);
    EXPECT_EQ(ai.heading, 56);
    EXPECT_EQ(ai.lastCalibFrame, 21);
}

TEST_F(Calibration, MatchWithTheCountedHeadingOnlyAdvancesLastCalibFrame) {
    run(30, 18, 21);
    const std::vector<uint8_t> before = ring();
    run(1, 18, 21);
    EXPECT_EQ(ai.lastCalibFrame, 21);
    EXPECT_EQ(ai.heading, 31);
    std::vector<uint8_t> expected = before;
    expected[33] = 30;
    EXPECT_EQ(ring(), expected);
}

TEST_F(Calibration, ShotSeenFromItsSecondPositionMatchesNoRow) {
    run(40, 23, 21, 1);
    ASSERT_EQ(ai.tracks.shots[0].state, AIShot::kOwn);
    ASSERT_GE(ai.tracks.shots[0].fireFrame, 0);
    EXPECT_EQ(ai.lastCalibFrame, -1);
    EXPECT_EQ(ai.heading, 40);
}

TEST_F(Calibration, ShipAwayFor40StepsIsCorrectedByItsNextOwnShot) {
    for (int i = 0; i < 10; ++i) step();
    gs.shipPresent = false;
    for (int i = 0; i < 40; ++i) EXPECT_EQ(step(), kL);
    EXPECT_EQ(ai.heading, 50);
    gs.shipPresent = true;
    // The ship did not turn while it was away. The step with stamp 55 (frame 53) recorded 52,
    // so the shot first displayed in frame 55 flies along row 12.
    run(14, 12, 55);  // frames 51..64
    ASSERT_EQ(ai.lastCalibFrame, -1);
    ASSERT_EQ(ai.headingHist[55], 52);
    std::vector<uint8_t> expected = shifted(ring(), -40);
    run(1, 12, 55);  // frame 65
    EXPECT_EQ(ai.lastCalibFrame, 55);
    EXPECT_EQ(ai.heading, 65 - 40);
    expected[67] = 64 - 40;
    EXPECT_EQ(ring(), expected);
}

// ---- Keys delay ---------------------------------------------------------------------------------

// The estimate after each latency of a scripted sequence.
std::vector<int> estimates(const std::vector<int>& latencies) {
    KeysDelayEstimate e;
    std::vector<int> out;
    for (int l : latencies) {
        e.add(l);
        out.push_back(e.frames());
    }
    return out;
}

// n copies of v, then the rest.
std::vector<int> run(int n, int v, std::vector<int> rest = {}) {
    std::vector<int> r(static_cast<size_t>(n), v);
    r.insert(r.end(), rest.begin(), rest.end());
    return r;
}

TEST(KeysDelayEstimate, FollowsTheMedianOfTheLast31Latencies) {
    // Steady 0 stays 0; steady 2 moves once 16 of the 31 are 2.
    EXPECT_EQ(estimates(run(100, 0)), run(100, 0));
    EXPECT_EQ(estimates(run(40, 2)), run(15, 0, run(25, 2)));
    // A single spike, and a run of 15 (one less than half the window), move nothing.
    EXPECT_EQ(estimates(run(40, 0, run(1, 9, run(40, 0)))), run(81, 0));
    EXPECT_EQ(estimates(run(40, 0, run(15, 3, run(40, 0)))), run(95, 0));
    EXPECT_EQ(estimates(run(40, 2, run(1, 0, run(40, 2)))), run(15, 0, run(66, 2)));
    // A step from 0 to 3 and back: 3 from the 16th latency of 3, 0 again from the 16th 0.
    EXPECT_EQ(estimates(run(50, 0, run(40, 3, run(40, 0)))), run(65, 0, run(40, 3, run(25, 0))));
    // Latencies beyond what the heading ring can serve count as the largest planned for.
    EXPECT_EQ(estimates(run(16, 200)).back(), kMaxKeysDelayFrames);
    // Jitter between two values: the one that holds most of the window.
    std::vector<int> jitter;
    for (int i = 0; i < 62; ++i) jitter.push_back(i % 3 == 0 ? 0 : 1);
    EXPECT_EQ(estimates(jitter).back(), 1);
}

// A rock drifting past, planned for in the first step in which it is eligible: with keys that
// act a frame late the plan is the same turn and flight with one step less of waiting, so the
// shot leaves on the same frame and meets the rock where the prompt player's would.
TEST(KeysDelay, APlanFiresOneStepEarlierWhenKeysActAFrameLate) {
    struct Played {
        std::vector<uint8_t> keys;
        Plan plan;
        int planStep = -1;
        int firstFire = -1;
    };
    auto play = [](int delay) {
        auto ai = std::make_unique<AIControl>();
        // The estimate as a run of such latencies leaves it.
        for (int i = 0; i < kLatencyWindowSteps; ++i) ai->keysDelay.add(delay);
        // The hold-off grows by the delay: a rock last aimed at `delay` stamps earlier becomes
        // eligible in the same step for both players. A new track keeps its slot's stamp.
        ai->tracks.rocks[0].lastAimFrame = -delay;
        GameStatus gs;
        gs.shipPresent = true;
        gs.shipX = kShipStart.x;
        gs.shipY = kShipStart.y;
        Played p;
        int x8 = 8 * 550, y8 = 8 * 750;
        for (int s = 0; s < 120; ++s) {
            gs.rockCount = 1;
            gs.rocks[0] = RockInfo{x8 / 8, y8 / 8, 1, kLargeRockScale};
            x8 -= 12;
            y8 += 9;
            const uint8_t k = ai->process(gs, 0, delay).keys;
            p.keys.push_back(k);
            if (p.planStep < 0 && ai->plan.valid) {
                p.planStep = s;
                p.plan = ai->plan;
            }
            if (p.firstFire < 0 && (k & KeysPacket::kFire)) p.firstFire = s;
        }
        return p;
    };
    const Played prompt = play(0);
    const Played late = play(1);
    // Planned at stamp 71, the first step in which the rock is eligible; the plan as that step
    // leaves it, after its first turn press.
    ASSERT_EQ(prompt.planStep, 68);
    ASSERT_EQ(late.planStep, 68);
    EXPECT_EQ(prompt.plan.turn, -9);
    EXPECT_EQ(prompt.plan.waitFrames, 3);
    EXPECT_EQ(late.plan.turn, prompt.plan.turn);
    EXPECT_EQ(late.plan.flightFrames, prompt.plan.flightFrames);
    EXPECT_EQ(late.plan.waitFrames, prompt.plan.waitFrames - 1);
    EXPECT_EQ(prompt.firstFire, 68 + 10 + 3);
    EXPECT_EQ(late.firstFire, prompt.firstFire - 1);
    // Everything before the first press is the same.
    EXPECT_EQ(std::vector<uint8_t>(late.keys.begin(), late.keys.begin() + late.firstFire),
              std::vector<uint8_t>(prompt.keys.begin(), prompt.keys.begin() + late.firstFire));
}

// A rock fired at is left alone for 70 stamps and the keys delay more, because its shot leaves
// that much later.
TEST(KeysDelay, TheHoldOffGrowsByTheKeysDelay) {
    for (int delay : {0, 1, 3}) {
        SCOPED_TRACE(delay);
        auto ai = std::make_unique<AIControl>();
        for (int i = 0; i < kLatencyWindowSteps; ++i) ai->keysDelay.add(delay);
        ai->tracks.frame = 1000;
        // A still medium rock on the flight of heading 0, too far out to become urgent.
        GameStatus gs;
        gs.shipPresent = true;
        gs.shipX = kShipStart.x;
        gs.shipY = kShipStart.y;
        const ShotEntry& e = ShotTable[0][30];
        gs.rockCount = 1;
        gs.rocks[0] = RockInfo{e.x, e.y, 1, kMediumRockScale};
        std::vector<int> fired;  // the stamps of the steps that pressed fire
        for (int s = 0; s < 160; ++s) {
            ai->heading = 0;  // back on the rock in every step
            const uint8_t k = ai->process(gs, 0, delay).keys;
            if (k & KeysPacket::kFire) fired.push_back(ai->tracks.frame + kStampAheadFrames);
        }
        const int first = 1000 + 1 + kStampAheadFrames;
        const int again = first + kAimHoldoffStamps + 1 + delay;
        EXPECT_EQ(fired, (std::vector<int>{first, again, again + kAimHoldoffStamps + 1 + delay}));
    }
}

// ---- The row search on histories with entries predicted for lost frames
// --------------------------

// A history along `row`: entry k of the row for each of its n positions, oldest first, with the
// entries at `predictedEntries` (row indices) marked predicted and moved off the row, as a
// prediction from a rough velocity would be; `offEntry` (if not -1) is a seen entry one unit off.
PositionHist alongRow(int row, int n, const std::vector<int>& predictedEntries, int offEntry = -1,
                      int firstEntry = 0) {
    PositionHist h;
    h.histlen = n;
    for (int k = 0; k < n; ++k) {
        const int e = std::min(firstEntry + k, kShotEntries - 1);
        h.hist[n - 1 - k] = Position{ShotTable[row][e].x, ShotTable[row][e].y};
    }
    for (int k : predictedEntries) {
        h.predicted.set(static_cast<size_t>(n - 1 - k));
        h.hist[n - 1 - k].x += 3;
    }
    if (offEntry >= 0) ++h.hist[n - 1 - offEntry].y;
    return h;
}

struct RowSearchCase {
    const char* what;
    PositionHist shot;
    int row;  // expected; -1 none
};

TEST(ShotTableRow, ComparesOnlyTheSeenPositionsAndNeedsSevenOfThem) {
    const RowSearchCase cases[] = {
        {"all seen", alongRow(23, 12, {}), 23},
        {"one predicted", alongRow(23, 12, {5}), 23},
        {"one predicted, a seen one off", alongRow(23, 12, {5}, 8), -1},
        {"several predicted", alongRow(23, 14, {2, 3, 7, 11}), 23},
        {"all but 7 seen", alongRow(23, 20, {1, 2, 3, 5, 6, 8, 9, 10, 12, 13, 15, 16, 17}), 23},
        {"all but 6 seen", alongRow(23, 20, {1, 2, 3, 5, 6, 8, 9, 10, 12, 13, 15, 16, 17, 18}), -1},
        {"10 entries, 7 seen", alongRow(200, 10, {1, 4, 8}), 200},
        {"10 entries, 6 seen", alongRow(200, 10, {1, 4, 6, 8}), -1},
        // The newest predicted too: every row with 7 seen positions in the right places.
        {"newest predicted", alongRow(77, 15, {13, 14}), 77},
        // The oldest position predicted: no first entry to go by, every row is tried.
        {"oldest predicted", alongRow(150, 15, {0, 6}), 150},
        {"oldest predicted, a seen one off", alongRow(150, 15, {0, 6}, 9), -1},
        // Seen from its second position on: entry 0 is not the oldest seen position.
        {"first position missed", alongRow(23, 12, {3}, -1, 1), -1},
        // Row 104 holds a path in entries 0 to 13: predicted positions beyond it are not
        // compared, a seen one never matches an entry without a path.
        {"cut row, predicted beyond its path", alongRow(104, 16, {14, 15}), 104},
        {"cut row, seen beyond its path", alongRow(104, 16, {15}), -1},
        {"row without a path", alongRow(40, 12, {}), -1},
        {"longer than a row", alongRow(5, 73, {72}), -1},
    };
    for (const RowSearchCase& c : cases) EXPECT_EQ(shotTableRow(c.shot), c.row) << c.what;
    // The entries without a path read (0, 0): a history of them is not a shot of row 40.
    ASSERT_EQ(alongRow(40, 12, {}).Pos(0), (Position{0, 0}));
}

// Positions pushed along a row with frames lost in between, as the tracking update pushes them:
// the predicted entries lie off the row, and the seen ones still find it.
TEST(ShotTableRow, PushedWithLostFramesFindsTheRow) {
    for (int row : {0, 23, 96, 131, 250}) {
        PositionHist h;
        int skipped = 0;
        for (int k = 0; k < 16; ++k) {
            if (k == 2 || k == 5 || k == 6 || k == 11) {
                ++skipped;
                continue;
            }
            h.Push(Position{ShotTable[row][k].x, ShotTable[row][k].y}, skipped, kHistCapacity);
            skipped = 0;
        }
        ASSERT_EQ(h.histlen, 16);
        ASSERT_EQ(h.SeenCount(), 12);
        int offRow = 0;
        for (int k = 0; k < 16; ++k)
            offRow +=
                !(h.Pos(15 - k).x == ShotTable[row][k].x && h.Pos(15 - k).y == ShotTable[row][k].y);
        EXPECT_GT(offRow, 0) << "row " << row << ": the predictions happen to lie on the row";
        EXPECT_EQ(shotTableRow(h), row);
    }
}

// ---- A played game ----------------------------------------------------------------------------

TEST(PlayedGame, CountedHeadingFollowsTheShip) {
    // The ship is away for 40 steps and does not turn meanwhile; now and then two frames are
    // lost, during which the game holds the keys of the step before. Before each step the count,
    // with the turn held through the lost frames, must equal the ship's true heading, except from
    // the ship's return until the next own shot recalibrates.
    static AIControl ai;
    ScriptedGame game(7, 6);
    uint8_t keys = KeysPacket::kAlways;
    int heldTurnLost = 0;
    int firstCalibAfterReturn = -1;
    std::vector<int> wrong;
    for (int step = 0; step < 600; ++step) {
        game.shipShown = step < 300 || step >= 340;
        const int lost = step % 97 == 50 ? 2 : 0;
        const GameStatus* gs = nullptr;
        for (int f = 0; f <= lost; ++f) gs = &game.play(keys);
        if (lost > 0 && ai.turnLastStep != 0) ++heldTurnLost;
        const uint8_t counted = static_cast<uint8_t>(ai.heading + lost * ai.turnLastStep);
        if (game.shipShown && counted != game.trueHeading) wrong.push_back(step);
        const int32_t calib = ai.lastCalibFrame;
        keys = ai.process(*gs, lost).keys;
        if (step >= 340 && firstCalibAfterReturn < 0 && ai.lastCalibFrame != calib)
            firstCalibAfterReturn = step;
    }
    ASSERT_GT(heldTurnLost, 0);
    ASSERT_GT(firstCalibAfterReturn, 340);
    ASSERT_FALSE(wrong.empty());
    EXPECT_EQ(wrong.front(), 340);
    EXPECT_EQ(wrong.back(), firstCalibAfterReturn);
    EXPECT_EQ(static_cast<int>(wrong.size()), firstCalibAfterReturn - 340 + 1);
}

// Keys that act D frames late, and the echo that lags by D: the count must run ahead of the ship
// by exactly the turns still on their way, in every step, so the calibration reads the heading
// of the step that really fired each shot. Told of no delay, it is off until its own shots have
// shown the lag.
TEST(PlayedGame, CountedHeadingFollowsTheShipWhenKeysActLate) {
    // Steps in which the count is off, from step `from` on; `latency` is what the player is told.
    auto wrongSteps = [](int delay, int latency, int from = 0) {
        auto ai = std::make_unique<AIControl>();
        for (int i = 0; i < kLatencyWindowSteps; ++i) ai->keysDelay.add(latency);
        ScriptedGame game(11, 6);
        std::deque<uint8_t> onTheWay(static_cast<size_t>(delay), KeysPacket::kAlways);
        uint8_t keys = KeysPacket::kAlways;
        int wrong = 0;
        int calibrations = 0;
        for (int step = 0; step < 1500; ++step) {
            onTheWay.push_back(keys);
            const GameStatus& gs = game.play(onTheWay.front());
            onTheWay.pop_front();
            int pending = 0;
            for (uint8_t k : onTheWay)
                pending += (k & KeysPacket::kLeft) ? 1 : (k & KeysPacket::kRight) ? -1 : 0;
            if (step >= from && ai->heading != static_cast<uint8_t>(game.trueHeading + pending))
                ++wrong;
            const int32_t calib = ai->lastCalibFrame;
            keys = ai->process(gs, 0, latency).keys;
            if (ai->lastCalibFrame != calib) ++calibrations;
        }
        EXPECT_GT(calibrations, 20);
        return wrong;
    };
    for (int delay : {0, 1, 2, 4}) {
        SCOPED_TRACE(delay);
        EXPECT_EQ(wrongSteps(delay, delay), 0);
    }
    EXPECT_GT(wrongSteps(2, 0), 0);
    EXPECT_EQ(wrongSteps(2, 0, 900), 0);
}

// The same game, but from the ship's return on one frame in four is lost, so that no own shot is
// seen in ten frames running. The first shot that calibrates lived through lost frames; it puts
// the counted heading right again.
TEST(PlayedGame, ShotThroughLostFramesCorrectsTheHeadingAfterTheShipsReturn) {
    static AIControl ai;
    ScriptedGame game(7, 6);
    uint8_t keys = KeysPacket::kAlways;
    int firstCalibAfterReturn = -1;
    int predictedInCalibratingShot = 0;
    std::vector<int> wrong;
    for (int step = 0; step < 700; ++step) {
        game.shipShown = step < 300 || step >= 340;
        const int lost = step >= 340 && step % 4 == 0 ? 1 : 0;
        const GameStatus* gs = nullptr;
        for (int f = 0; f <= lost; ++f) gs = &game.play(keys);
        const uint8_t counted = static_cast<uint8_t>(ai.heading + lost * ai.turnLastStep);
        if (game.shipShown && counted != game.trueHeading) wrong.push_back(step);
        const int32_t calib = ai.lastCalibFrame;
        keys = ai.process(*gs, lost).keys;
        if (step >= 340 && firstCalibAfterReturn < 0 && ai.lastCalibFrame != calib) {
            firstCalibAfterReturn = step;
            for (int i = 0; i < ai.tracks.shotCount; ++i) {
                const AIShot& shot = ai.tracks.shots[i];
                if (shot.fireFrame == ai.lastCalibFrame)
                    predictedInCalibratingShot = shot.histlen - shot.SeenCount();
            }
        }
    }
    ASSERT_GT(firstCalibAfterReturn, 340) << "no calibration after the ship's return";
    EXPECT_GT(predictedInCalibratingShot, 0);
    ASSERT_FALSE(wrong.empty());
    EXPECT_EQ(wrong.front(), 340);
    // Wrong from the return until the step that calibrated, and right ever after.
    EXPECT_EQ(wrong.back(), firstCalibAfterReturn);
    EXPECT_EQ(static_cast<int>(wrong.size()), firstCalibAfterReturn - 340 + 1);
}

}  // namespace

// ---- The step's record ------------------------------------------------------------------------

// Over a played game with lost frames and a heading put off now and then, every step's record
// agrees with what the step did to the player's memory and keys, and every kind of decision
// comes up.
TEST(StepRecord, AgreesWithWhatTheStepDid) {
    auto ai = std::make_unique<AIControl>();
    ScriptedGame game(11, 6);
    uint8_t keys = KeysPacket::kAlways;
    int fired = 0, chosenRock = 0, chosenSaucer = 0, urgent = 0, corrected = 0;
    int reasons[4] = {};
    for (int step = 0; step < 3000; ++step) {
        if (step % 500 == 250) game.trueHeading = static_cast<uint8_t>(game.trueHeading + 3);
        const int lost = step % 89 == 40 ? 1 : 0;
        const GameStatus* gs = nullptr;
        for (int f = 0; f <= lost; ++f) gs = &game.play(keys);
        const AIControl before = *ai;
        keys = ai->process(*gs, lost).keys;
        const StepRecord& r = ai->lastStep;
        SCOPED_TRACE("step " + std::to_string(step));

        ASSERT_EQ(r.stamp, ai->tracks.frame + kStampAheadFrames);
        ASSERT_EQ(r.keys, keys);
        ASSERT_EQ(r.delayFrames, before.delayFrames());
        // The turn: the key pressed, the reason for it, and what the next step holds of it.
        const int turnKey = (keys & KeysPacket::kLeft) ? 1 : (keys & KeysPacket::kRight) ? -1 : 0;
        ASSERT_EQ(r.turn, turnKey);
        ASSERT_EQ(r.turn, ai->turnLastStep);
        ++reasons[static_cast<int>(r.turnReason)];
        if (r.turnReason == StepRecord::TurnReason::NoPlan) {
            ASSERT_FALSE(ai->plan.valid);
        }
        if (r.turnReason == StepRecord::TurnReason::PlanTurn) {
            ASSERT_NE(r.turn, 0);
        }
        if (r.turnReason >= StepRecord::TurnReason::PlanWait) {
            ASSERT_EQ(r.turn, 0);
        }
        // Rocks fired at in sight: stamped, and fire pressed.
        for (int i = 0; i < r.firedAtCount; ++i) {
            ASSERT_EQ(ai->tracks.rocks[r.firedAt[i]].lastAimFrame, r.stamp);
        }
        if (r.firedAtCount > 0) {
            ASSERT_TRUE(keys & KeysPacket::kFire);
        }
        fired += r.firedAtCount;
        // The new plan: its target stamped; the plan held is the one chosen, less this turn.
        if (r.chosen != StepRecord::kNoTarget) {
            const Target& t = r.chosen == StepRecord::kSaucerTarget
                                  ? static_cast<const Target&>(ai->tracks.saucer)
                                  : ai->tracks.rocks[r.chosen];
            ASSERT_EQ(t.lastAimFrame, r.stamp);
            (r.chosen == StepRecord::kSaucerTarget ? chosenSaucer : chosenRock) += 1;
        }
        if (r.chosenPlan.valid) {
            ASSERT_NE(r.chosen, StepRecord::kNoTarget);
            Plan turned = r.chosenPlan;
            if (r.turn != 0) {
                turned.turn -= r.turn;
            } else if (r.turnReason == StepRecord::TurnReason::PlanWait) {
                --turned.waitFrames;
            }
            ASSERT_EQ(turned, ai->plan);
        }
        // The most urgent rock, when the step looked: the player's own answer on its tracks.
        if (r.urgentSearched) {
            int frames = -1;
            const int slot = ai->mostUrgentRock(frames);
            ASSERT_EQ(r.urgent, slot);
            if (slot >= 0) {
                ASSERT_EQ(r.urgentFrames, frames);
                ++urgent;
            }
        }
        // Calibration: the last shot it used, its row, and the correction of the whole ring.
        ASSERT_EQ(r.calibrated, ai->lastCalibFrame != before.lastCalibFrame);
        if (r.calibrated) {
            const AIShot& shot = ai->tracks.shots[r.calibShot];
            ASSERT_EQ(shot.fireFrame, ai->lastCalibFrame);
            ASSERT_EQ(shotTableRow(shot), r.calibRow);
            const int slot = (r.stamp + 1) % kHeadingHistLen;
            ASSERT_EQ(static_cast<uint8_t>(before.headingHist[slot] + r.calibCorrection),
                      ai->headingHist[slot]);
            if (r.calibCorrection != 0) ++corrected;
        }
    }
    EXPECT_GT(fired, 0);
    EXPECT_GT(chosenRock, 0);
    EXPECT_GT(chosenSaucer, 0);
    EXPECT_GT(urgent, 0);
    EXPECT_GT(corrected, 0);
    for (int n : reasons) EXPECT_GT(n, 0);
}
