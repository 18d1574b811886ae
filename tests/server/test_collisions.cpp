// Collisions, splits, the rock cap, scoring and the reserve ship.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "server/game/game_numbers.h"
#include "tests/server/list_reader.h"
#include "tests/server/scenario.h"

namespace fels::test {
namespace {

using CollisionTest = QuietGame;

// A still shot of the ship at (200, 300) and one thing at dx8 eighths to its right.
TEST_F(CollisionTest, ShotRadiiAreStrict) {
    // The radius is in units, while positions with an 8 in their name are in eighths of a unit, so
    // a radius of 32 becomes 8 * 32 = 256 eighths.
    struct Case {
        RockSize size;
        int radius;
    } cases[] = {{RockSize::Large, 32}, {RockSize::Medium, 16}, {RockSize::Small, 8}};
    for (const Case& c : cases) {
        // Two distances bracket the boundary: for the large rock 255 eighths is a hit and 256 a
        // miss. A comparison with <= instead of < would fail on the second.
        for (const int dx8 : {8 * c.radius - 1, 8 * c.radius}) {
            quiet();
            state().shipShots = {shotAt(200, 300)};
            Rock r = rockAt(200, 300, c.size);
            // The offset goes straight into x8, because one eighth is the smallest step a position
            // can take and the boundary has to be tested to that step.
            r.x8 += dx8;
            state().rocks = {r};
            game.step(kIdle);
            const bool hit = dx8 < 8 * c.radius;
            EXPECT_EQ(state().shipShots.empty(), hit) << "radius " << c.radius << " dx8 " << dx8;
        }
    }
    // The saucer gets the same test on the other axis and in the negative direction, so an error
    // in the sign or in the y part of the distance shows here. Its limits are 127 and 128 eighths
    // when large, 63 and 64 when small.
    for (const auto& [size, radius] :
         {std::pair{SaucerSize::Large, 16}, std::pair{SaucerSize::Small, 8}}) {
        for (const int dy8 : {8 * radius - 1, 8 * radius}) {
            quiet();
            state().shipShots = {shotAt(200, 300)};
            Saucer u = saucerAt(200, 300, size);
            u.y8 -= dy8;
            state().saucer = u;
            game.step(kIdle);
            EXPECT_EQ(!state().saucer.has_value(), dy8 < 8 * radius) << "saucer radius " << radius;
        }
    }
}

// The field is 1024 units wide and 768 high. From 1020 to 4 is -1016, or 8 the other way round;
// from 130 to 892 is 762, or -6. The distance is then 10 units, within the medium rock's 16, while
// a plain difference on either axis would miss by hundreds.
TEST_F(CollisionTest, DistancesGoTheShorterWayAcrossTheEdges) {
    state().shipShots = {shotAt(1020, 130)};
    state().rocks = {rockAt(4, 892, RockSize::Medium)};  // 8 and 6 units away across the edges
    game.step(kIdle);
    EXPECT_TRUE(state().shipShots.empty());
    EXPECT_EQ(game.stats().hitsMediumRock, 1);
}

TEST_F(CollisionTest, ScoresByKind) {
    struct Case {
        bool saucer;
        // One int holds either enum so that rocks and saucers share a table; the saucer flag
        // decides which type it is cast back to.
        int size;  // RockSize or SaucerSize
        int points;
    } cases[] = {{false, int(RockSize::Large), 20},
                 {false, int(RockSize::Medium), 50},
                 {false, int(RockSize::Small), 100},
                 {true, int(SaucerSize::Large), 200},
                 {true, int(SaucerSize::Small), 1000}};
    // The expected score is a running total, since quiet() leaves the statistics alone: 20, 70,
    // 170, 370 and finally 1370. The counters checked after the loop rely on the same thing.
    int64_t score = 0;
    for (const Case& c : cases) {
        quiet();
        state().shipShots = {shotAt(200, 300)};
        if (c.saucer)
            state().saucer = saucerAt(200, 300, SaucerSize(c.size));
        else
            state().rocks = {rockAt(200, 300, RockSize(c.size))};
        game.step(kIdle);
        score += c.points;
        EXPECT_EQ(game.stats().score, score) << "points " << c.points;
    }
    const GameStats& st = game.stats();
    EXPECT_EQ(st.hitsLargeRock, 1);
    EXPECT_EQ(st.hitsMediumRock, 1);
    EXPECT_EQ(st.hitsSmallRock, 1);
    EXPECT_EQ(st.hitsLargeSaucer, 1);
    EXPECT_EQ(st.hitsSmallSaucer, 1);
    EXPECT_EQ(st.saucersDestroyed, 2);
    // The total is the sum of the five counters above, one hit for each kind.
    EXPECT_EQ(st.hits(), 5);
}

TEST_F(CollisionTest, RocksSplitIntoTwoSmallerAtTheirPlace) {
    struct Case {
        RockSize size;
        size_t fragments;
        RockSize fragment;
        // Limits for the size of each velocity component in eighths per frame, whatever its sign.
        // The lower limit holds on both axes, so a fragment cannot drift purely sideways or up and
        // down.
        int minSpeed, maxSpeed;
    } cases[] = {{RockSize::Large, 2, RockSize::Medium, 6, 18},
                 {RockSize::Medium, 2, RockSize::Small, 8, 24},
                 {RockSize::Small, 0, RockSize::Small, 0, 0}};
    for (const Case& c : cases) {
        quiet();
        const Rock bystander = rockAt(800, 700, RockSize::Small);
        // The target stands before the bystander on purpose: when it is removed the bystander has
        // to move up to index 0, which shows that survivors close the gap and keep their place
        // ahead of the fragments.
        state().rocks = {rockAt(200, 300, c.size), bystander};
        state().shipShots = {shotAt(200, 300)};
        game.step(kIdle);
        const auto& rocks = state().rocks;
        // A small rock leaves no fragments, so one rock remains and the loop below has nothing to
        // check. The assertion stops the test here because the lines after it index into the list.
        ASSERT_EQ(rocks.size(), 1 + c.fragments);
        EXPECT_EQ(rocks[0].x8, bystander.x8);  // survivors first, fragments at the end
        for (size_t i = 1; i < rocks.size(); ++i) {
            EXPECT_EQ(rocks[i].size, c.fragment);
            // The fragments have a speed already but still sit exactly on their parent's centre,
            // so they are not moved in the frame that creates them.
            EXPECT_EQ(rocks[i].x8, e(200));
            EXPECT_EQ(rocks[i].y8, e(300));
            EXPECT_GE(rocks[i].outline, 1);
            EXPECT_LE(rocks[i].outline, 4);
            for (const int v : {rocks[i].vx8, rocks[i].vy8}) {
                EXPECT_GE(std::abs(v), c.minSpeed);
                EXPECT_LE(std::abs(v), c.maxSpeed);
            }
        }
    }
}

// Each round gives two fragments with two components, so 300 rounds draw 1200 values for 26
// possible ones. With a roughly even spread, a value that can occur has practically no chance of
// staying unseen.
TEST_F(CollisionTest, FragmentSpeedsCoverTheirRangeAndBothSigns) {
    std::set<int> seen;
    for (int i = 0; i < 300; ++i) {
        quiet();
        state().rocks = {rockAt(200, 300, RockSize::Large)};
        state().shipShots = {shotAt(200, 300)};
        game.step(kIdle);
        for (const Rock& r : state().rocks) {
            seen.insert(r.vx8);
            seen.insert(r.vy8);
        }
    }
    // Thirteen sizes with two signs make 26. The count alone does not show that the values lie in
    // range; the limits checked in the split test above do that.
    EXPECT_EQ(seen.size(), 26u);  // -18..-6 and 6..18
}

// Both shots lie on the rock's centre. The first takes the rock and the second finds nothing,
// because fragments join the list after the shots have been checked. If they joined at once, the
// second shot would be used up in the same frame.
TEST_F(CollisionTest, FragmentsCannotBeHitInTheFrameTheyAppear) {
    state().rocks = {rockAt(200, 300)};
    state().shipShots = {shotAt(200, 300), shotAt(200, 300)};
    game.step(kIdle);
    EXPECT_EQ(state().rocks.size(), 2u);
    EXPECT_EQ(state().shipShots.size(), 1u);
    // A fragment has moved at most 18 eighths on each axis by now, far less than the 128 eighths
    // of a medium rock's radius, so the waiting shot is sure to reach one.
    game.step(kIdle);  // now the second shot meets a fragment
    // Two medium rocks, less the one hit, plus its two small fragments make three.
    EXPECT_EQ(state().rocks.size(), 3u);
    EXPECT_EQ(game.stats().hitsMediumRock, 1);
}

// A hit removes one rock and offers two fragments, and fragments beyond the cap are dropped. With
// 27 rocks and one hit, 26 remain and one fragment fits; with two hits, 25 remain and two of the
// four fit; with 26 rocks and three hits, 23 remain and four of the six fit.
TEST_F(CollisionTest, NoMoreThan27Rocks) {
    struct Case {
        int rocks;  // rocks before, all far from each other
        int hits;   // large rocks hit in one frame
        size_t after;
    } cases[] = {{24, 1, 25}, {25, 1, 26}, {26, 1, 27}, {27, 1, 27}, {27, 2, 27}, {26, 3, 27}};
    for (const Case& c : cases) {
        quiet();
        std::vector<Rock> rocks;
        std::vector<Shot> shots;
        for (int i = 0; i < c.rocks; ++i) {
            // A grid of nine to a row, 100 units apart. That is well over the large radius of 32,
            // so a shot at one rock's centre cannot reach its neighbour and the number of hits is
            // exact.
            const double x = 40 + 100 * (i % 9);
            const double y = 200 + 100 * (i / 9);
            rocks.push_back(rockAt(x, y, RockSize::Large));
            if (i < c.hits) shots.push_back(shotAt(x, y));
        }
        state().rocks = rocks;
        state().shipShots = shots;
        game.step(kIdle);
        EXPECT_EQ(state().rocks.size(), c.after) << c.rocks << " rocks, " << c.hits << " hits";
    }
}

TEST_F(CollisionTest, AShotDestroysOneThingTheFirstInOrder) {
    // Two rocks and the saucer all within reach: the first rock in the list goes.
    state().rocks = {rockAt(210, 300, RockSize::Small), rockAt(200, 300, RockSize::Large)};
    state().saucer = saucerAt(200, 300);
    // The shot is 5 units from all three centres, inside even the small rock's radius of 8. List
    // order alone decides, since neither distance nor size favours the small rock over the large
    // one.
    state().shipShots = {shotAt(205, 300)};
    game.step(kIdle);
    EXPECT_EQ(game.stats().hitsSmallRock, 1);
    EXPECT_EQ(game.stats().hitsLargeRock, 0);
    EXPECT_EQ(game.stats().score, 100);
    // The saucer then meets the large rock: both go, for no score.
    EXPECT_FALSE(state().saucer.has_value());
    // The saucer and the large rock share a centre, so they meet in the same frame, after the shot
    // has been dealt with. The large rock is destroyed by the saucer and not by the ship, which is
    // why the score stays at 100.
    EXPECT_EQ(state().rocks.size(), 2u);  // the large rock's two fragments
    EXPECT_EQ(game.stats().score, 100);
}

// The rules of the random-field tests below, written out plainly: the shorter way from one
// coordinate to another, and a rock's radius in eighths.
int64_t torus(int64_t d, int64_t period) {
    // In C++ the remainder takes the sign of the dividend, so a negative one needs a period added
    // to bring it into 0 to period - 1.
    d %= period;
    if (d < 0) d += period;
    // The result lies from -period/2 up to but not including period/2. From the edge test above:
    // -8128 with period 8192 gives 64, and 6096 with period 6144 gives -48. At exactly half the
    // sign is arbitrary, which does no harm because callers square it.
    return d >= period / 2 ? d - period : d;
}

int64_t radius8(RockSize size) {
    return 8 * (size == RockSize::Large ? 32 : size == RockSize::Medium ? 16 : 8);
}

// Shots among many rocks, all over the field and across its edges, against the rule written out
// plainly: each shot in turn takes the first rock in list order, not yet destroyed, whose centre
// lies closer than its radius the shorter way round; the ship's shots first, then the ship
// (every other round) with its radius added.
TEST_F(CollisionTest, ShotsTakeTheFirstRockWithinReachOnRandomFields) {
    // The fixed seed makes a failing round repeatable with the same standard library. The
    // distribution's algorithm is left open by the C++ standard, so another library may produce
    // other fields.
    std::mt19937 rng(26);
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
    for (int round = 0; round < 2000; ++round) {
        quiet();
        const bool ship = round % 2 == 0;
        state().ship.present = ship;
        std::vector<Rock> rocks;
        // There is at least one rock in every round, because the shots below pick a rock by index
        // and an empty list would give them an invalid range.
        for (int i = uniform(1, 27); i > 0; --i) {
            Rock r;
            // A few near the ship, the rest anywhere.
            const bool near = uniform(0, 3) == 0;
            r.x8 = near ? 8 * 524 + uniform(-400, 400) : uniform(0, 8191);
            r.y8 = near ? 8 * 524 + uniform(-400, 400) : uniform(1024, 7167);
            // The cast relies on the three sizes having the values 0, 1 and 2.
            r.size = RockSize(uniform(0, 2));
            rocks.push_back(r);
        }
        // Shots near a rock, often across an edge from it.
        const auto shotNear = [&](const Rock& r) {
            Shot shot;
            // Adding the width first keeps the left side of % from going negative: x8 = 100 with
            // an offset of -300 becomes 7992, just inside the opposite edge.
            shot.x8 = (r.x8 + uniform(-300, 300) + 8192) % 8192;
            // The field starts at y8 = 1024, so the wrap is done from zero and shifted back. A
            // rock at 1100 with an offset of -300 gives 76 - 300 + 6144 = 5920, and so 6944.
            shot.y8 = (r.y8 - 1024 + uniform(-300, 300) + 6144) % 6144 + 1024;
            // Enough life left that the shot cannot expire in this step; if it is gone afterwards,
            // it hit something.
            shot.framesLeft = 50;
            return shot;
        };
        std::vector<Shot> shipShots, saucerShots;
        for (int i = uniform(0, 4); i > 0; --i)
            shipShots.push_back(shotNear(rocks[uniform(0, int(rocks.size()) - 1)]));
        for (int i = uniform(0, 2); i > 0; --i)
            saucerShots.push_back(shotNear(rocks[uniform(0, int(rocks.size()) - 1)]));

        // Destroyed rocks are marked rather than erased, so the indices and the list order stay
        // valid for the shots that follow.
        std::vector<bool> destroyed(rocks.size());
        // Takes the first reachable rock for one shot, marks it and reports whether there was one.
        // The marks are shared by all calls, so the order of the calls is part of the rule. extra8
        // widens the reach when the ship itself is tested.
        const auto take = [&](const Shot& shot, int extra8 = 0) -> bool {
            for (size_t i = 0; i < rocks.size(); ++i) {
                const int64_t dx = torus(rocks[i].x8 - shot.x8, 8192);
                const int64_t dy = torus(rocks[i].y8 - shot.y8, 6144);
                const int64_t r = radius8(rocks[i].size) + extra8;
                // Squares are compared in 64 bits, which avoids a square root and its rounding.
                // The assignment also supplies the return value, true.
                if (!destroyed[i] && dx * dx + dy * dy < r * r) return destroyed[i] = true;
            }
            return false;
        };
        size_t shipShotsLeft = 0, saucerShotsLeft = 0;
        int64_t hits = 0;
        // A shot that takes a rock is used up and counts as a hit; any other stays. The ship's
        // shots come before the saucer's, which see only the rocks that are left.
        for (const Shot& shot : shipShots) take(shot) ? ++hits : ++shipShotsLeft;
        std::vector<Shot> saucerLeft;
        for (const Shot& shot : saucerShots)
            if (!take(shot)) saucerLeft.push_back(shot);
        // The ship is treated as a point at (524, 524) with 96 eighths added to the rock's radius,
        // so a small rock reaches it from under 64 + 96 = 160. Without a ship take() is not called
        // at all and marks no rock.
        const int64_t rammed = ship && take(Shot{8 * 524, 8 * 524, 0, 0, 0}, 8 * 12);
        // Without a rock, a saucer's shot can still reach the ship, and goes with it.
        for (size_t i = 0; ship && !rammed && i < saucerLeft.size(); ++i) {
            const int64_t dx = torus(saucerLeft[i].x8 - 8 * 524, 8192);
            const int64_t dy = torus(saucerLeft[i].y8 - 8 * 524, 6144);
            if (dx * dx + dy * dy <
                int64_t{8 * rules::kSaucerShotHitUnits} * (8 * rules::kSaucerShotHitUnits)) {
                // One shot is enough to destroy the ship, so the search ends here and a second
                // shot within reach stays in the list. Leaving the loop also means the index is
                // not used after the erase has shifted the elements.
                saucerLeft.erase(saucerLeft.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        saucerShotsLeft = saucerLeft.size();
        std::vector<Rock> survivors;
        for (size_t i = 0; i < rocks.size(); ++i)
            if (!destroyed[i]) survivors.push_back(rocks[i]);

        // The expected outcome is complete before the step runs, worked out on local copies that
        // the game does not touch.
        state().rocks = rocks;
        state().shipShots = shipShots;
        state().saucerShots = saucerShots;
        // The statistics run on over all rounds, so each round compares differences.
        const int64_t hitsBefore = game.stats().hits();
        const int64_t rammedBefore = game.stats().rocksRammed;
        game.step(kIdle);
        ASSERT_EQ(game.stats().hits() - hitsBefore, hits) << "round " << round;
        ASSERT_EQ(game.stats().rocksRammed - rammedBefore, rammed) << "round " << round;
        ASSERT_EQ(state().shipShots.size(), shipShotsLeft) << "round " << round;
        ASSERT_EQ(state().saucerShots.size(), saucerShotsLeft) << "round " << round;
        // Only a lower limit is checked, because fragments follow the survivors and their number
        // depends on the sizes hit and on the cap.
        ASSERT_GE(state().rocks.size(), survivors.size()) << "round " << round;
        for (size_t i = 0; i < survivors.size(); ++i) {
            ASSERT_EQ(state().rocks[i].x8, survivors[i].x8) << "round " << round << " rock " << i;
            ASSERT_EQ(state().rocks[i].y8, survivors[i].y8) << "round " << round << " rock " << i;
        }
    }
}

// The rock splits as it does for the ship's shots, but neither the score nor hits() changes: both
// count what the ship does.
TEST_F(CollisionTest, SaucerShotsDestroyRocksForNoScore) {
    state().rocks = {rockAt(200, 300, RockSize::Medium)};
    state().saucerShots = {shotAt(200, 300)};
    game.step(kIdle);
    EXPECT_TRUE(state().saucerShots.empty());
    EXPECT_EQ(state().rocks.size(), 2u);
    EXPECT_EQ(state().rocks[0].size, RockSize::Small);
    EXPECT_EQ(game.stats().score, 0);
    EXPECT_EQ(game.stats().hits(), 0);
}

TEST_F(CollisionTest, SaucerAndRockDestroyEachOther) {
    // Radii add up: 16 (medium rock) + 16 (large saucer).
    for (const int dx8 : {8 * 32 - 1, 8 * 32}) {
        quiet();
        Rock r = rockAt(300, 300, RockSize::Medium);
        r.x8 += dx8;
        state().rocks = {r};
        state().saucer = saucerAt(300, 300);
        game.step(kIdle);
        const bool hit = dx8 < 8 * 32;
        EXPECT_EQ(!state().saucer.has_value(), hit);
        // A hit leaves the medium rock's two fragments, a miss the rock itself.
        EXPECT_EQ(state().rocks.size(), hit ? 2u : 1u);
        EXPECT_EQ(game.stats().score, 0);
        // This counter stays at zero when a rock destroys the saucer. It rises when the ship
        // shoots or rams one, as other tests here show.
        EXPECT_EQ(game.stats().saucersDestroyed, 0);
    }
}

// The saucer among many rocks, often across an edge from them: it and the first rock in list
// order whose centre lies closer than the two radii together, the shorter way round, destroy
// each other; the other rocks stay in their order.
TEST_F(CollisionTest, TheSaucerTakesTheFirstRockWithinReachOnRandomFields) {
    std::mt19937 rng(261);
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
    for (int round = 0; round < 2000; ++round) {
        quiet();
        // With the ship gone, nothing else can destroy a rock or the saucer, so any change comes
        // from their own meeting.
        state().ship.present = false;
        const SaucerSize size = uniform(0, 1) == 0 ? SaucerSize::Large : SaucerSize::Small;
        Saucer u = saucerAt(0, 0, size);
        u.x8 = uniform(0, 8191);
        u.y8 = uniform(1024, 7167);
        std::vector<Rock> rocks;
        for (int i = uniform(1, 27); i > 0; --i) {
            Rock r;
            // Offsets of up to 500 eighths go past the longest reach, 256 + 128 = 384 for a large
            // rock and a large saucer, so rounds contain both near misses and hits.
            r.x8 = (u.x8 + uniform(-500, 500) + 8192) % 8192;
            r.y8 = (u.y8 - 1024 + uniform(-500, 500) + 6144) % 6144 + 1024;
            r.size = RockSize(uniform(0, 2));
            rocks.push_back(r);
        }
        const int64_t saucer8 = 8 * (size == SaucerSize::Large ? 16 : 8);
        // The list's size means that no rock was met. The loop condition tests for it and so stops
        // at the first rock within reach.
        size_t met = rocks.size();
        for (size_t i = 0; i < rocks.size() && met == rocks.size(); ++i) {
            const int64_t dx = torus(rocks[i].x8 - u.x8, 8192);
            const int64_t dy = torus(rocks[i].y8 - u.y8, 6144);
            const int64_t r = radius8(rocks[i].size) + saucer8;
            if (dx * dx + dy * dy < r * r) met = i;
        }

        state().rocks = rocks;
        state().saucer = u;
        game.step(kIdle);
        ASSERT_EQ(state().saucer.has_value(), met == rocks.size()) << "round " << round;
        ASSERT_GE(state().rocks.size(), rocks.size() - (met < rocks.size() ? 1 : 0));
        // i walks the rocks as they were and j the list after the step. Skipping the rock that was
        // met keeps the two in line, and fragments come after everything compared here.
        for (size_t i = 0, j = 0; i < rocks.size(); ++i) {
            if (i == met) continue;
            ASSERT_EQ(state().rocks[j].x8, rocks[i].x8) << "round " << round << " rock " << i;
            ASSERT_EQ(state().rocks[j].y8, rocks[i].y8) << "round " << round << " rock " << i;
            ++j;
        }
    }
}

TEST_F(CollisionTest, TheShipIsDestroyedByWhatComesWithinReach) {
    enum Kind { LargeRock, MediumRock, SmallRock, LargeSaucer, SmallSaucer, SaucerShot };
    struct Case {
        Kind kind;
        // For example 32 + 12 = 44 for a large rock, which makes 351 eighths a hit and 352 a miss.
        int reach;  // units: radius + 12, or 12 for a saucer shot
        int points;
    } cases[] = {{LargeRock, 44, 20},    {MediumRock, 28, 50},    {SmallRock, 20, 100},
                 {LargeSaucer, 28, 200}, {SmallSaucer, 20, 1000}, {SaucerShot, 12, 0}};
    for (const Case& c : cases) {
        for (const int dx8 : {8 * c.reach - 1, 8 * c.reach}) {
            SCOPED_TRACE(testing::Message() << "kind " << c.kind << " at " << dx8 << " eighths");
            quiet();
            state().ship.present = true;
            // The count is set again for each distance, since a hit in the pass before has taken a
            // ship.
            state().ships = 3;
            const int64_t scoreBefore = game.stats().score;
            const int lostBefore = game.stats().shipsLost;
            const int32_t x8 = rules::kShipEighths + dx8;
            const int32_t y8 = rules::kShipEighths;
            switch (c.kind) {
                case LargeRock:
                    state().rocks = {Rock{x8, y8, 0, 0, RockSize::Large, 1}};
                    break;
                case MediumRock:
                    state().rocks = {Rock{x8, y8, 0, 0, RockSize::Medium, 1}};
                    break;
                case SmallRock:
                    state().rocks = {Rock{x8, y8, 0, 0, RockSize::Small, 1}};
                    break;
                case LargeSaucer:
                case SmallSaucer: {
                    Saucer u = saucerAt(
                        0, 0, c.kind == LargeSaucer ? SaucerSize::Large : SaucerSize::Small);
                    u.x8 = x8;
                    u.y8 = y8;
                    state().saucer = u;
                    break;
                }
                case SaucerShot:
                    state().saucerShots = {Shot{x8, y8, 0, 0, 50}};
                    break;
            }
            game.step(kIdle);
            const bool hit = dx8 < 8 * c.reach;
            EXPECT_EQ(state().ship.present, !hit);
            EXPECT_EQ(game.ships(), hit ? 2 : 3);
            EXPECT_EQ(game.stats().shipsLost - lostBefore, hit ? 1 : 0);
            EXPECT_EQ(game.stats().score - scoreBefore, hit ? c.points : 0);
            if (c.kind == SaucerShot) {
                EXPECT_EQ(state().saucerShots.empty(), hit);
            } else if (c.kind == LargeSaucer || c.kind == SmallSaucer) {
                EXPECT_EQ(!state().saucer.has_value(), hit);
            } else {
                // A large or medium rock leaves two fragments and a small one none, so any count
                // other than one means that the rock was destroyed.
                EXPECT_EQ(state().rocks.size() != 1, hit);  // destroyed: split or gone
            }
            state().saucerShots.clear();
        }
    }
    // Each kind was tried at two distances and struck at one: three rocks and two saucers in all.
    EXPECT_EQ(game.stats().rocksRammed, 3);
    EXPECT_EQ(game.stats().saucersDestroyed, 2);
    EXPECT_EQ(game.stats().hits(), 0);  // ramming is not a hit
}

TEST_F(CollisionTest, TheShipsFirstContactCounts) {
    // A rock and the saucer both touch the ship: the rock is destroyed, the saucer flies on.
    state().rocks = {rockAt(540, 524, RockSize::Small)};
    state().saucer = saucerAt(510, 524, SaucerSize::Small);
    state().saucerShots = {shotAt(524, 524)};
    // The rock is 16 units from the ship and the saucer 14, both within 20, and the shot is right
    // on it. The rock counts although it is the farthest, so the order is rocks, saucer, shots.
    // Rock and saucer are 30 apart, beyond their joint reach of 16, and leave each other alone.
    game.step(kIdle);
    EXPECT_FALSE(state().ship.present);
    EXPECT_TRUE(state().saucer.has_value());
    EXPECT_EQ(state().saucerShots.size(), 1u);
    EXPECT_TRUE(state().rocks.empty());
    EXPECT_EQ(game.stats().score, 100);
}

TEST_F(CollisionTest, AShotCollidesInTheFrameItIsCreated) {
    // A small rock right at the nose, 40 eighths past where the new shot is in frame n+1: the
    // shot destroys it before it is ever shown, and before the ship's own check would.
    state().ship.direction = 0;
    state().rocks = {rockAt(524, 524, RockSize::Small)};
    // The rock is 134 eighths from the ship's centre. That is inside the 160 at which a small rock
    // destroys the ship, so the ship survives only if the new shot, 40 eighths from the rock and
    // within its radius of 64, is checked first.
    state().rocks[0].x8 = rules::kShipEighths + 31 + 63 + 40;
    game.step(kFire);
    EXPECT_TRUE(state().ship.present);
    EXPECT_TRUE(state().rocks.empty());
    EXPECT_TRUE(state().shipShots.empty());
    EXPECT_EQ(game.stats().hitsSmallRock, 1);
}

// Reaching the limit exactly is enough: 9980 + 20 = 10000 gives a ship, while 8999 + 1000 = 9999
// does not. Passing it counts too, as with 9990 + 1000 = 10990.
TEST_F(CollisionTest, AReserveShipAtEvery10000Points) {
    struct Case {
        int64_t before;
        bool saucer;  // hit a small saucer (1000) instead of a large rock (20)
        int shipsAfter;
    } cases[] = {{9960, false, 3},  {9980, false, 4}, {9990, true, 4},
                 {19990, false, 4}, {8999, true, 3},  {9000, true, 4}};
    for (const Case& c : cases) {
        // A new game for each case, so that the count starts at three ships and one case's reserve
        // ship does not carry over.
        Game g(5, {});
        GameState& s = g.editState();
        s.rocks.clear();
        s.waveActive = false;
        s.framesToSaucer = 1'000'000;
        s.score = c.before;
        // The next limit above the starting score: 10000 from 9960, 20000 from 19990. It is kept
        // apart from the score, so both have to be set together.
        s.nextBonusScore = (c.before / 10000 + 1) * 10000;
        s.shipShots = {shotAt(200, 300)};
        if (c.saucer)
            s.saucer = saucerAt(200, 300, SaucerSize::Small);
        else
            s.rocks = {rockAt(200, 300)};
        g.step(kIdle);
        EXPECT_EQ(g.ships(), c.shipsAfter) << "from " << c.before;
    }
}

TEST_F(CollisionTest, AReserveShipFromTheStartOfAMatch) {
    state().score = 0;
    for (int i = 0; i < 500; ++i) {  // 500 large rocks of 20 points each
        state().rocks = {rockAt(200, 300)};
        state().shipShots = {shotAt(200, 300)};
        game.step(kIdle);
        state().rocks.clear();
        // This is the 499th rock: 499 * 20 = 9980, still one short of the reserve ship.
        if (i == 498) {
            EXPECT_EQ(game.stats().score, 9980);
            EXPECT_EQ(game.ships(), 3);
        }
    }
    EXPECT_EQ(game.stats().score, 10000);
    EXPECT_EQ(game.ships(), 4);
}

TEST_F(CollisionTest, DestroyedThingsLeaveDebrisFor30Frames) {
    state().rocks = {rockAt(200, 300, RockSize::Medium)};
    state().shipShots = {shotAt(200, 300)};
    state().saucer = saucerAt(700, 300, SaucerSize::Small);
    state().saucerShots = {shotAt(700, 300)};  // flies on: saucer shots ignore the saucer
    // The rock is destroyed and leaves debris. The saucer's shot lies on the saucer's centre, so
    // if it could destroy the saucer, a second piece of debris would show in the counts below.
    game.step(kIdle);
    state().rocks.clear();  // keep the fragments out of the picture
    const auto debrisCalls = [&] {
        std::vector<PlacedCall> out;
        for (const PlacedCall& c : callsIn(list()))
            if (c.address == 0xA20) out.push_back(c);
        return out;
    };
    // The list is read before each step, so the debris has to be in 30 lists, starting with the
    // one right after the hit, and gone from the 31st.
    for (int f = 0; f < 30; ++f) {
        const auto d = debrisCalls();
        ASSERT_EQ(d.size(), 1u) << "frame " << f;
        EXPECT_EQ(d[0].x, 200);
        EXPECT_EQ(d[0].y, 300);
        // Debris takes the scale of the thing destroyed; 15 is that of a medium rock.
        EXPECT_EQ(d[0].scale, 15);
        game.step(kIdle);
    }
    EXPECT_TRUE(debrisCalls().empty());
}

}  // namespace
}  // namespace fels::test
