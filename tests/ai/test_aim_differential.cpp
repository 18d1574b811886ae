// The player's planner and quick tests against the straightforward searches: every field of the
// Plan, on random targets anywhere (off the playfield and unwrapped too), at any velocity,
// radius, heading, maxTurn and keys delay, and on targets placed exactly on and beside shot
// table entries; shotHits and framesToCollision likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "ai/ai.h"
#include "ai/plan_search.h"
#include "tests/ai/reference_planner.h"
#include "tests/ai/target_builder.h"

namespace {

// The planner's integer flight estimate is the truncated shotFlightTime at every point within
// 700 units of the ship on both axes; farther out both leave the entry window empty (82 or more).
TEST(FlightEntryEstimate, IsTheTruncatedFlightTime) {
    constexpr int kEmpty = kShotEntries + kPlanEntryWindow;
    for (int dx = -700; dx <= 700; ++dx)
        for (int dy = -700; dy <= 700; ++dy) {
            const Position to{kShipStart.x + dx, kShipStart.y + dy};
            const int expected = static_cast<int>(shotFlightTime(kShipStart, to));
            const int got = flightEntryEstimate(dx, dy);
            if (expected < kEmpty) {
                ASSERT_EQ(got, expected) << dx << ", " << dy;
            } else {
                ASSERT_EQ(got, kEmpty) << dx << ", " << dy;
            }
        }
    for (const Position far : {Position{701, 0}, Position{0, -701}, Position{-5000000, 3},
                               Position{2000000000, -2000000000}})
        EXPECT_EQ(flightEntryEstimate(far.x, far.y), kEmpty);
    // At the ship and just around it the estimate is -1, truncated toward zero from -1.73.
    EXPECT_EQ(flightEntryEstimate(0, 0), -1);
    EXPECT_EQ(flightEntryEstimate(20, 0), 0);
    EXPECT_EQ(flightEntryEstimate(22, 0), 1);
}

// The planner's direction of a prediction, against the library's arc tangent at every point it
// can be asked for.
TEST(DirectionUnits, IsWithinItsToleranceEverywhere) {
    constexpr double kPerRadian = 128 / 3.14159265358979323846;
    double worst = 0;
    for (int dx = -700; dx <= 700; ++dx)
        for (int dy = -700; dy <= 700; ++dy) {
            if (dx == 0 && dy == 0) continue;
            double off = std::abs(directionUnits(dx, dy) - std::atan2(dy, dx) * kPerRadian);
            off = std::min(off, std::abs(off - 256));  // +128 and -128 are one direction
            worst = std::max(worst, off);
        }
    EXPECT_LT(worst, kDirectionToleranceDir);
    EXPECT_DOUBLE_EQ(directionUnits(5, 0), 0);
    EXPECT_DOUBLE_EQ(directionUnits(0, 5), 64);
    EXPECT_DOUBLE_EQ(directionUnits(0, -5), -64);
    EXPECT_NEAR(directionUnits(-5, 0), 128, 1e-12);
}

// splitmix64: the same numbers on every platform and library.
class Draws {
  public:
    explicit Draws(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in lo..hi, both included.
    int in(int lo, int hi) {
        return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
    }

  private:
    uint64_t state_;
};

struct PlanInput {
    Position at;
    int vx, vy, radius, heading, maxTurn;
    int delay = 0;  // frames by which keys act late
};

Target targetOf(const PlanInput& c) {
    return targetAt(c.at, c.vx, c.vy, c.radius);
}

std::string describe(const PlanInput& c) {
    return "at (" + std::to_string(c.at.x) + ", " + std::to_string(c.at.y) + ") v (" +
           std::to_string(c.vx) + ", " + std::to_string(c.vy) + ") radius " +
           std::to_string(c.radius) + " heading " + std::to_string(c.heading) + " maxTurn " +
           std::to_string(c.maxTurn) + " delay " + std::to_string(c.delay);
}

// Counts of what the cases gave, so a run shows that it covered found and failed searches.
struct Tally {
    long found = 0;
    long none = 0;
};

// Compares both planners on one input; false (with a message) on the first difference. The
// reference's plan is left in `ref`.
testing::AssertionResult samePlan(const PlanInput& c, Tally& tally, Plan& ref) {
    AIControl ai;
    const Target t = targetOf(c);
    const auto heading = static_cast<unsigned char>(c.heading);
    const Plan fast = ai.planShotTab(kShipStart, heading, t, c.maxTurn, c.delay);
    ref = referencePlanShotTab(kShipStart, heading, t, c.maxTurn, c.delay);
    ++(ref.valid ? tally.found : tally.none);
    if (fast.valid != ref.valid)
        return testing::AssertionFailure()
               << describe(c) << ": valid " << fast.valid << ", reference " << ref.valid;
    if (!ref.valid) return testing::AssertionSuccess();
    if (fast.turn != ref.turn || fast.waitFrames != ref.waitFrames ||
        fast.flightFrames != ref.flightFrames || fast.fireFrames != ref.fireFrames)
        return testing::AssertionFailure()
               << describe(c) << ": turn/wait/flight/fire " << fast.turn << "/" << fast.waitFrames
               << "/" << fast.flightFrames << "/" << fast.fireFrames << ", reference " << ref.turn
               << "/" << ref.waitFrames << "/" << ref.flightFrames << "/" << ref.fireFrames;
    return testing::AssertionSuccess();
}

testing::AssertionResult samePlan(const PlanInput& c, Tally& tally) {
    Plan ref;
    return samePlan(c, tally, ref);
}

// Where a target is placed: mostly on the playfield, also beside it and far off it, and one
// period below it, so that the wrapped prediction lies near the origin, where the entries
// without a flight, (0, 0), are.
Position drawPosition(Draws& d) {
    const int kind = d.in(0, 19);
    if (kind < 12) return {d.in(0, 1023), d.in(128, 895)};
    if (kind < 16) return {d.in(-300, 1400), d.in(-300, 1400)};
    if (kind < 18) return {d.in(-5000, 5000), d.in(-5000, 5000)};
    return {d.in(-1100, 100), d.in(-850, -690)};
}

int drawVelocity(Draws& d) {
    // Half of them at the speeds of the game's rocks and saucer, the rest anywhere.
    return d.in(0, 1) == 0 ? d.in(-30, 30) : d.in(-200, 200);
}

int drawRadius(Draws& d) {
    // The radii the tracks carry (large, medium and small rock, both saucers), and any other.
    static constexpr int kTrackRadii[] = {31, 15, 7, 12, 8};
    return d.in(0, 1) == 0 ? kTrackRadii[d.in(0, 4)] : d.in(-5, 40);
}

PlanInput drawInput(Draws& d) {
    PlanInput c;
    c.at = drawPosition(d);
    c.vx = drawVelocity(d);
    c.vy = drawVelocity(d);
    c.radius = drawRadius(d);
    c.heading = d.in(0, 255);
    // Mostly the control step's 99 and the bounds it passes; also negative and small ones.
    const int kind = d.in(0, 3);
    c.maxTurn = kind == 0 ? 99 : kind == 1 ? d.in(-3, 12) : d.in(-3, 120);
    // Half of them for keys that act on the next frame, the rest up to the server's longest
    // latency and beyond the player's cap.
    c.delay = d.in(0, 1) == 0 ? 0 : d.in(1, 30);
    return c;
}

// A stationary target beside entry k of row j: at (dx, dy) from it, with dx and dy within the
// radius, so that the strict comparisons decide.
PlanInput besideEntry(Draws& d) {
    PlanInput c;
    c.radius = drawRadius(d);
    const int reach = std::max(c.radius, 1);
    const ShotEntry& e = ShotTable[d.in(0, 255)][d.in(0, 71)];
    c.at = {e.x + d.in(-reach, reach), e.y + d.in(-reach, reach)};
    c.vx = c.vy = 0;
    c.heading = d.in(0, 255);
    c.maxTurn = d.in(-3, 120);
    return c;
}

// Sanitizer builds run every instruction several times slower; they check a share of the cases.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCasesPerShard = 10000;
#else
constexpr int kCasesPerShard = 50000;
#endif
constexpr int kShards = 20;

// One shard of a million random cases; ctest runs the shards side by side.
class PlanDifferential : public testing::TestWithParam<int> {};

TEST_P(PlanDifferential, SamePlanAsTheStraightforwardSearch) {
    Draws d(0x5EED0000u + static_cast<uint64_t>(GetParam()));
    Tally tally;
    for (int n = 0; n < kCasesPerShard; ++n) {
        const PlanInput c = drawInput(d);
        ASSERT_TRUE(samePlan(c, tally)) << "case " << n;
    }
    // Both outcomes are well represented.
    EXPECT_GT(tally.found, kCasesPerShard / 5);
    EXPECT_GT(tally.none, kCasesPerShard / 5);
}

INSTANTIATE_TEST_SUITE_P(Shards, PlanDifferential, testing::Range(0, kShards));

TEST(PlanDifferentialCases, TargetsBesideEntries) {
    Draws d(0xBE51DEu);
    Tally tally;
    for (int n = 0; n < kCasesPerShard; ++n) {
        const PlanInput c = besideEntry(d);
        ASSERT_TRUE(samePlan(c, tally)) << "case " << n;
    }
    EXPECT_GT(tally.found, kCasesPerShard / 5);
    EXPECT_GT(tally.none, kCasesPerShard / 20);
}

// The entries without a flight are (0, 0), 741 units from the ship. A prediction comes within
// both their reach and the flight window only with the largest radii, 632 to 638 units from the
// ship; then only entry 67 of the heading's own row can be used, at offset 69.
TEST(PlanDifferentialCases, EntriesWithoutAFlightNearTheOrigin) {
    Tally tally;
    long flightless = 0;
    for (int radius : {118, 121, 124, 127})
        for (int maxTurn : {0, 2})
            for (int heading = 0; heading < kShotRows; ++heading)
                for (int x = 40; x <= 110; x += 5)
                    for (int y = 40; y <= 110; y += 5) {
                        // One period below the playfield: the prediction wraps to (x, y).
                        const PlanInput c{{x, y - kFieldYUnits}, 0, 0, radius, heading, maxTurn};
                        Plan ref;
                        ASSERT_TRUE(samePlan(c, tally, ref));
                        const int row = (heading + ref.turn) & (kShotRows - 1);
                        if (ref.valid && ShotTable[row][ref.flightFrames] == ShotEntry{0, 0})
                            ++flightless;
                    }
    EXPECT_GT(flightless, 100);
}

// Radii beyond any track's, up to the int8 limits: near the ship the hit disc covers every
// direction, and from a radius of about 50 on, the entries without a flight at (0, 0) come
// within the flight window of predictions near the origin.
TEST(PlanDifferentialCases, RadiiUpToTheirLimits) {
    Draws d(0x7AD11u);
    Tally tally;
    for (int n = 0; n < kCasesPerShard / 2; ++n) {
        PlanInput c = drawInput(d);
        c.radius = d.in(0, 3) == 0 ? d.in(-128, -1) : d.in(41, 127);
        if (d.in(0, 1) == 0) c.at = {d.in(-1100, 100), d.in(-850, -690)};
        ASSERT_TRUE(samePlan(c, tally)) << "case " << n;
    }
    EXPECT_GT(tally.found, kCasesPerShard / 10);
}

// The search below a cost bound against the whole search: its plan where that costs less than
// the bound (turn steps plus wait), nothing where it costs more or finds nothing, at bounds from
// below 0 to past every candidate's cost.
TEST(PlanDifferentialCases, BelowACostBoundAsTheWholeSearchFiltered) {
    Draws d(0xB0B0u);
    long below = 0;
    long cut = 0;  // plans of the whole search that the bound turns away
    for (int n = 0; n < kCasesPerShard * 4; ++n) {
        const PlanInput c = d.in(0, 3) == 0 ? besideEntry(d) : drawInput(d);
        const int bound = d.in(0, 3) == 0 ? d.in(-2, 80) : d.in(0, 20);
        const Target t = targetOf(c);
        const auto heading = static_cast<unsigned char>(c.heading);
        const Plan whole = searchShotPlan(kShipStart, heading, t, c.maxTurn, c.delay);
        const Plan got = searchShotPlanBelow(kShipStart, heading, t, c.maxTurn, c.delay, bound);
        const bool taken = whole.valid && std::abs(whole.turn) + whole.waitFrames < bound;
        ASSERT_EQ(got.valid, taken) << describe(c) << " bound " << bound;
        if (!taken) {
            cut += whole.valid;
            continue;
        }
        ++below;
        ASSERT_EQ(got.turn, whole.turn) << describe(c) << " bound " << bound;
        ASSERT_EQ(got.waitFrames, whole.waitFrames) << describe(c) << " bound " << bound;
        ASSERT_EQ(got.flightFrames, whole.flightFrames) << describe(c) << " bound " << bound;
        ASSERT_EQ(got.fireFrames, whole.fireFrames) << describe(c) << " bound " << bound;
    }
    EXPECT_GT(below, kCasesPerShard / 5);
    EXPECT_GT(cut, kCasesPerShard / 5);
}

// shotHits and framesToCollision on any target, radius and heading, and any ship position.
TEST(QuickTestsDifferential, SameAnswersAsTheStraightforwardTests) {
    Draws d(0x91C4u);
    const AIControl ai;
    long hits = 0;
    long collisions = 0;
    for (int n = 0; n < kShards * kCasesPerShard; ++n) {
        PlanInput c = drawInput(d);
        c.radius = d.in(0, 3) == 0 ? d.in(-128, 127) : drawRadius(d);
        // Also beside a row's path, where the hit test decides, close to the ship, and near the
        // origin for a row whose flight stops early: its last entries are (0, 0).
        const int kind = d.in(0, 7);
        if (kind < 2) {
            const ShotEntry& e = ShotTable[c.heading][d.in(0, 71)];
            c.at = {e.x + d.in(-40, 40), e.y + d.in(-40, 40)};
        } else if (kind == 2) {
            c.at = {kShipStart.x + d.in(-150, 150), kShipStart.y + d.in(-150, 150)};
        } else if (kind == 3) {
            while (!(ShotTable[c.heading][kShotEntries - 1] == ShotEntry{0, 0}))
                c.heading = d.in(0, 255);
            c.at = {d.in(-60, 60), d.in(-60, 60)};
        }
        const Target t = targetOf(c);
        const auto heading = static_cast<unsigned char>(c.heading);
        const bool hit = referenceShotHits(heading, t, c.delay);
        ASSERT_EQ(ai.shotHits(heading, t, c.delay), hit) << describe(c);
        if (c.delay == 0) {
            ASSERT_EQ(ai.shotHits(heading, t), hit) << describe(c);
        }
        hits += hit;
        const Position ship = d.in(0, 1) == 0 ? kShipStart : drawPosition(d);
        const int frames = referenceFramesToCollision(t, ship);
        ASSERT_EQ(ai.framesToCollision(t, ship), frames)
            << describe(c) << " ship (" << ship.x << ", " << ship.y << ")";
        collisions += frames < kNoCollisionFrames;
    }
    EXPECT_GT(hits, kCasesPerShard) << hits;
    EXPECT_GT(collisions, kCasesPerShard) << collisions;
}

// The row of a shot's recorded flight: flights that follow a row exactly (rows cut short and
// empty ones, whose entries are (0, 0), too), flights with one position off by a unit, flights
// that start late, and histories of every length from 1 to 75; in half of them entries predicted
// for lost frames, anywhere (the oldest and the newest too), few or many, some of them off the
// row as predictions are.
TEST(ShotTableRowDifferential, SameRowAsTryingEveryRow) {
    Draws d(0xCA11Bu);
    long matched = 0;
    long matchedWithPredicted = 0;
    long tooFewSeen = 0;
    long matchedOldestPredicted = 0;  // no first entry to narrow the search by
    for (int n = 0; n < kShards * kCasesPerShard / 10; ++n) {
        const int row = d.in(0, 255);
        const int len = d.in(1, 75);
        const int start = d.in(0, 2) == 0 ? d.in(0, 5) : 0;  // the first positions missed
        PositionHist shot;
        // Push makes each position the newest; the oldest goes in first.
        for (int k = 0; k < len; ++k) {
            const ShotEntry& e = ShotTable[row][std::min(start + k, kShotEntries - 1)];
            shot.hist[len - 1 - k] = Position{e.x, e.y};
        }
        shot.histlen = len;
        if (d.in(0, 1) == 0) {
            // Up to every entry predicted; a prediction lies on the row or a few units off it.
            const int share = d.in(1, 100);
            for (int i = 0; i < len; ++i) {
                if (d.in(1, 100) > share) continue;
                shot.predicted.set(static_cast<size_t>(i));
                if (d.in(0, 1) == 0) shot.hist[i].x += d.in(-3, 3);
                if (d.in(0, 1) == 0) shot.hist[i].y += d.in(-3, 3);
            }
        }
        if (d.in(0, 2) == 0) {
            Position& p = shot.hist[d.in(0, len - 1)];
            (d.in(0, 1) == 0 ? p.x : p.y) += d.in(0, 1) == 0 ? -1 : 1;
        }
        const int expected = referenceShotTableRow(shot);
        ASSERT_EQ(shotTableRow(shot), expected)
            << "row " << row << " length " << len << " seen " << shot.SeenCount();
        matched += expected >= 0;
        matchedWithPredicted += expected >= 0 && shot.SeenCount() < len;
        tooFewSeen += len >= 7 && shot.SeenCount() < 7;
        matchedOldestPredicted += expected >= 0 && !shot.Seen(len - 1);
    }
    EXPECT_GT(matched, kCasesPerShard / 10);
    EXPECT_GT(matchedWithPredicted, kCasesPerShard / 20);
    EXPECT_GT(tooFewSeen, kCasesPerShard / 20);
    EXPECT_GT(matchedOldestPredicted, kCasesPerShard / 100);
    PositionHist empty;
    EXPECT_EQ(shotTableRow(empty), -1);
}

}  // namespace
