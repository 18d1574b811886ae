#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai.h"
#include "tests/ai/target_builder.h"

namespace {

struct PlanCase {
    const char* what;
    Position at;
    int vx, vy, radius;
    int heading, maxTurn;
    bool valid;
    int turn, waitFrames, flightFrames;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.what;
}

class PlanShotTab : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanShotTab, FindsTheCheapestPlan) {
    const PlanCase& c = GetParam();
    AIControl ai;
    const Plan p = ai.planShotTab(kShipStart, static_cast<unsigned char>(c.heading),
                                  targetAt(c.at, c.vx, c.vy, c.radius), c.maxTurn);
    ASSERT_EQ(p.valid, c.valid);
    if (!c.valid) return;
    EXPECT_EQ(p.turn, c.turn);
    EXPECT_EQ(p.waitFrames, c.waitFrames);
    EXPECT_EQ(p.flightFrames, c.flightFrames);
    EXPECT_EQ(p.fireFrames, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, PlanShotTab,
    testing::Values(
        // Entry 19 of row 0 is (693, 524): cost 9, found at offset 21.
        PlanCase{"straight_ahead", {700, 524}, 0, 0, 15, 0, 99, true, 0, 0, 19},
        PlanCase{"straight_ahead_no_turn_allowed", {700, 524}, 0, 0, 15, 0, 0, true, 0, 0, 19},
        PlanCase{"negative_max_turn", {700, 524}, 0, 0, 15, 0, -1, false, 0, 0, 0},
        PlanCase{"radius_zero", {700, 524}, 0, 0, 0, 0, 99, false, 0, 0, 0},
        // Row 21 is direction 63, one short of straight +y; row 192 (64) is 64 steps away.
        PlanCase{"up_turns_left", {524, 700}, 0, 0, 15, 0, 99, true, 21, 0, 19},
        PlanCase{"up_beyond_max_turn", {524, 700}, 0, 0, 15, 0, 20, false, 0, 0, 0},
        // Leaving through the right edge: the wrapped positions lie on the left, out of reach of
        // the rows near 0, but met by row 128 (x 1123 wraps to 99; entry 50 is (104, 524)).
        PlanCase{"wrap_heading_0", {1015, 524}, 16, 0, 15, 0, 99, false, 0, 0, 0},
        PlanCase{"wrap_heading_128", {1015, 524}, 16, 0, 15, 128, 99, true, 0, 0, 50},
        // Equal cost at the same offset: the lower row (turn -9 before -8) stays.
        PlanCase{"tie_on_turn", {487, 734}, 0, -1, 31, 33, 99, true, -9, 0, 21},
        // Equal cost: the lower entry (33 before 34 with wait 0) stays.
        PlanCase{"tie_on_entry", {92, 514}, 21, -3, 31, 120, 99, true, 9, 1, 33},
        // Entry 0 of row 0 is (543, 524): dx -13 gives 169 against 0.75 * 225 = 168.75.
        PlanCase{"strict_miss", {530, 524}, 0, 0, 15, 0, 0, false, 0, 0, 0},
        PlanCase{"just_hit", {531, 524}, 0, 0, 15, 0, 0, true, 0, 0, 0}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.what); });

TEST(PlanShotTab, PredictsWithTheWholeSumDivided) {
    // Row 128 entry k is (504 - 8k, 524); with radius 1 only an exact meeting counts. A target at
    // x 65 moving -1 is predicted at (8 * 65 - n) / 8 = 56 for n = 65..71 and meets entry 56
    // there, first at offset 63 (wait 5). Predict's truncated displacement, 65 - 65 / 8 = 57,
    // would never meet an entry with a wait of 0 or more.
    AIControl ai;
    const Plan p = ai.planShotTab(kShipStart, 128, targetAt({65, 524}, -1, 0, 1), 0);
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.turn, 0);
    EXPECT_EQ(p.waitFrames, 5);
    EXPECT_EQ(p.flightFrames, 56);
}

TEST(PlanShotTabDeathTest, ShipMustBeAtTheStartPosition) {
    AIControl ai;
    const Target t = targetAt({700, 524}, 0, 0, 15);
    const char* fn =
        "Plan AIControl::planShotTab(const Position&, unsigned char, const Target&, int)";
    EXPECT_DEATH(ai.planShotTab({525, 524}, 0, t, 99),
                 testing::HasSubstr(std::string(fn) + ": Assertion `ship.x == 524' failed"));
    EXPECT_DEATH(ai.planShotTab({524, 523}, 0, t, 99),
                 testing::HasSubstr(std::string(fn) + ": Assertion `ship.y == 524' failed"));
    // With a keys delay the report names the same function.
    EXPECT_DEATH(ai.planShotTab({525, 524}, 0, t, 99, 3),
                 testing::HasSubstr(std::string(fn) + ": Assertion `ship.x == 524' failed"));
    // x is checked first.
    EXPECT_DEATH(ai.planShotTab({0, 0}, 0, t, 99), testing::HasSubstr("`ship.x == 524'"));
    EXPECT_DEATH(ai.planShotTab(kShipStart, 0, Target{}, 99), testing::HasSubstr("`idx<histlen'"));
}

struct HitCase {
    const char* what;
    Position at;
    int vx, vy, radius, heading;
    bool hits;
};

void PrintTo(const HitCase& c, std::ostream* os) {
    *os << c.what;
}

class ShotHits : public testing::TestWithParam<HitCase> {};

TEST_P(ShotHits, FollowsOneRow) {
    const HitCase& c = GetParam();
    const AIControl ai;
    EXPECT_EQ(
        ai.shotHits(static_cast<unsigned char>(c.heading), targetAt(c.at, c.vx, c.vy, c.radius)),
        c.hits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShotHits,
    testing::Values(
        // Entry 0 of row 0 is (543, 524), set against the target two frames from now.
        HitCase{"entry0_two_frames_ahead", {543 - 2, 524}, 8, 0, 1, 0, true},
        HitCase{"entry0_stationary", {543, 524}, 0, 0, 1, 0, true},
        HitCase{"entry0_of_row_1", {543, 525}, 0, 0, 1, 1, true},
        HitCase{"entry0_of_row_0_against_row_1", {543, 524}, 0, 0, 1, 1, false},
        // Predict truncates: 3 * -3 = -9 moves x by -1, so (552, 524) meets entry 1 (551, 524).
        HitCase{"predict_truncates_toward_zero", {552, 524}, -3, 0, 1, 0, true},
        HitCase{"predict_truncates_one_further", {553, 524}, -3, 0, 1, 0, false},
        // Limit 0.95 * 31^2 = 912.95 (d below 30.2): row 0 runs along y 524.
        HitCase{"large_rock_30_beside_path", {700, 524 + 30}, 0, 0, 31, 0, true},
        HitCase{"large_rock_31_beside_path", {700, 524 + 31}, 0, 0, 31, 0, false},
        HitCase{"radius_zero_never", {543, 524}, 0, 0, 0, 0, false},
        // Row 128 reaches x -64: a target just past the left edge is met unwrapped, but the
        // same target coming through the right edge is not wrapped back to it.
        HitCase{"unwrapped_left_of_edge", {-24, 524}, 64, 0, 15, 128, true},
        HitCase{"not_wrapped_through_right_edge", {1000, 524}, 64, 0, 15, 128, false},
        // Entries without a path are (0, 0) and are compared like any other: row 40 is empty.
        HitCase{"empty_row_meets_origin", {0, 0}, 0, 0, 1, 40, true},
        HitCase{"empty_row_misses_rock", {600, 524}, 0, 0, 31, 40, false},
        // The fastest velocity a history can hold (below 8 × 512 eighths): predictions lie tens
        // of thousands of units off, whose squared distances exceed 32 bits.
        HitCase{"fastest_history_far_ahead", {1000, 800}, 4095, 4095, 31, 0, false},
        HitCase{"fastest_history_far_behind", {100, 200}, -4095, -4095, 31, 160, false}),
    [](const testing::TestParamInfo<HitCase>& info) { return std::string(info.param.what); });

struct CollisionCase {
    const char* what;
    Position at;
    int vx, vy, radius;
    Position ship;
    int frames;
};

void PrintTo(const CollisionCase& c, std::ostream* os) {
    *os << c.what;
}

class FramesToCollision : public testing::TestWithParam<CollisionCase> {};

TEST_P(FramesToCollision, CountsFramesUntilInReach) {
    const CollisionCase& c = GetParam();
    const AIControl ai;
    EXPECT_EQ(ai.framesToCollision(targetAt(c.at, c.vx, c.vy, c.radius), c.ship), c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramesToCollision,
    testing::Values(
        CollisionCase{"still_100_away", {624, 524}, 0, 0, 31, kShipStart, 200},
        CollisionCase{"newest_40_away_large", {564, 524}, 0, 0, 31, kShipStart, 0},
        CollisionCase{"newest_40_away_radius_0", {524, 484}, 80, 80, 0, kShipStart, 0},
        CollisionCase{"small_still_45_away", {569, 524}, 0, 0, 7, kShipStart, 0},
        CollisionCase{"small_still_47_away", {524, 571}, 0, 0, 7, kShipStart, 0},
        CollisionCase{"small_still_48_away", {524, 572}, 0, 0, 7, kShipStart, 200},
        CollisionCase{"small_still_50_away", {574, 524}, 0, 0, 7, kShipStart, 200},
        // Distance 60 after 10 frames; 60^2 = 3600 is below 86 * 43 = 3698, 61^2 is not.
        CollisionCase{"large_closing_along_x", {594, 524}, -8, 0, 31, kShipStart, 10},
        CollisionCase{"large_closing_along_y", {524, 454}, 0, 8, 31, kShipStart, 10},
        CollisionCase{"medium_closing", {594, 524}, -8, 0, 15, kShipStart, 32},
        CollisionCase{"fastest_history_away", {1000, 800}, 4095, 4095, 31, kShipStart, 200},
        CollisionCase{"fastest_history_past", {100, 200}, -4095, -4095, 31, kShipStart, 200},
        CollisionCase{"moving_away", {594, 524}, 8, 0, 31, kShipStart, 200},
        // Moving one unit a frame from 60 + n units away: in reach at frame n, looked at up to 199.
        CollisionCase{"reach_at_frame_199", {524 + 60 + 199, 524}, -8, 0, 31, kShipStart, 199},
        CollisionCase{"reach_at_frame_200", {524 + 60 + 200, 524}, -8, 0, 31, kShipStart, 200},
        // Not measured across the edges: 20 units apart through the wrap is far here.
        CollisionCase{"not_across_edges", {1010, 524}, 0, 0, 31, {6, 524}, 200},
        // x 100 and 1 * -4: the whole sum 99.5 truncates to 99, 60 from the ship, inside reach;
        // Predict would still give 100 (61 away) in frame 1 and reach it only in frame 2.
        CollisionCase{"whole_sum_truncated", {100, 524}, -4, 0, 31, {39, 524}, 1},
        CollisionCase{"whole_sum_truncated_y", {524, 100}, 0, -4, 31, {524, 39}, 1}),
    [](const testing::TestParamInfo<CollisionCase>& info) { return std::string(info.param.what); });

}  // namespace
