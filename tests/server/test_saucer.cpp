// The saucer: entry, flight, exit, kinds and its shots.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "server/game/game_numbers.h"
#include "tests/server/list_reader.h"
#include "tests/server/scenario.h"

namespace fels::test {
namespace {

// A seeded game in which nothing can touch the saucer: no rocks, and no ship (as after game
// over, when the world goes on without one).
Game emptyField(uint64_t seed) {
    // Clearing the ship's presence alone would not do: a ship that is merely away returns once the
    // centre is clear. So no ships are left and the game is marked as over too.
    Game g(seed, {});
    GameState& s = g.editState();
    s.rocks.clear();
    s.waveActive = false;
    s.ship.present = false;
    s.ships = 0;
    s.gameOver = true;
    return g;
}

// Steps until a saucer is present (at most `limit` frames); returns whether one came.
bool untilSaucer(Game& g, uint32_t limit) {
    // The saucer is looked for before each step, so one already present costs no frame, and the
    // limit counts from this call.
    for (uint32_t i = 0; i < limit && !g.state().saucer; ++i) g.step(kIdle);
    return g.state().saucer.has_value();
}

TEST(Saucer, EntersAtAnEdge400To900FramesAfterTheStart) {
    uint32_t earliest = 100000, latest = 0;
    std::set<int> sides, vertical;
    for (uint64_t seed = 0; seed < 200; ++seed) {
        Game g = emptyField(seed);
        ASSERT_TRUE(untilSaucer(g, 1000));
        const uint32_t t = g.frame();
        EXPECT_GE(t, 400u);
        EXPECT_LE(t, 900u);
        earliest = std::min(earliest, t);
        latest = std::max(latest, t);
        const Saucer& u = *g.state().saucer;
        // Positions are in eighths of a screen unit: the field is 1024 units wide, so 8191 is its
        // last position. A saucer from the left must move right and the other way round, at 2
        // units a frame.
        if (u.x8 == 0) {
            EXPECT_EQ(u.vx8, 16);
        } else {
            EXPECT_EQ(u.x8, 8191);
            EXPECT_EQ(u.vx8, -16);
        }
        sides.insert(u.vx8);
        vertical.insert(u.vy8);
        EXPECT_GE(u.y8, 1024);
        EXPECT_LE(u.y8, 7167);
    }
    // There are 501 possible delays. If they are equally likely, 200 seeds miss all 50 values
    // below 450 with a chance of less than one in a hundred million; the same goes for those above
    // 850.
    EXPECT_LT(earliest, 450u);
    EXPECT_GT(latest, 850u);
    EXPECT_EQ(sides.size(), 2u);
    EXPECT_EQ(vertical, (std::set<int>{-16, 0, 16}));
}

TEST(Saucer, CrossesLeavesAtTheOppositeEdgeAndComesBackLater) {
    for (uint64_t seed = 0; seed < 20; ++seed) {
        Game g = emptyField(seed);
        ASSERT_TRUE(untilSaucer(g, 1000));
        const int32_t vx = g.state().saucer->vx8;
        int32_t lastX = 0;
        int frames = 0;
        int32_t lastVy = g.state().saucer->vy8;
        int sinceChange = 0;
        while (g.state().saucer) {
            // Read before the step, since after the last one there is no saucer left to ask.
            lastX = g.state().saucer->x8;
            ++frames;
            g.step(kIdle);
            ++sinceChange;
            // A new draw may give the same speed again and goes unseen here, so only the lower
            // bound of 64 can be checked.
            if (g.state().saucer && g.state().saucer->vy8 != lastVy) {
                // Vertical speed is drawn again at most every 64 frames.
                EXPECT_GE(sinceChange, 64);
                lastVy = g.state().saucer->vy8;
                sinceChange = 0;
            }
        }
        EXPECT_EQ(frames, 512);  // 8192 eighths at 16 per frame
        // From 0 the last position shown is 511 * 16 = 8176, and the next step would reach 8192,
        // off the field. From 8191 it is 8191 - 8176 = 15.
        if (vx > 0)
            EXPECT_GT(lastX, 8191 - 16);
        else
            EXPECT_LT(lastX, 16);
        const uint32_t left = g.frame();
        ASSERT_TRUE(untilSaucer(g, 1000));
        EXPECT_GE(g.frame() - left, 400u);
        EXPECT_LE(g.frame() - left, 900u);
    }
}

TEST(Saucer, ComesBack400To900FramesAfterItIsDestroyed) {
    Game g = emptyField(3);
    ASSERT_TRUE(untilSaucer(g, 1000));
    // A shot without speed on the saucer's position; the saucer moves at most 2 units each way in
    // the step and is still hit.
    g.editState().shipShots = {Shot{g.state().saucer->x8, g.state().saucer->y8, 0, 0, 5}};
    g.step(kIdle);
    ASSERT_FALSE(g.state().saucer);
    const uint32_t destroyed = g.frame();
    ASSERT_TRUE(untilSaucer(g, 1000));
    EXPECT_GE(g.frame() - destroyed, 400u);
    EXPECT_LE(g.frame() - destroyed, 900u);
}

TEST(Saucer, FiresEvery40To60FramesShotsLive72Frames) {
    for (uint64_t seed = 0; seed < 20; ++seed) {
        Game g = emptyField(seed);
        ASSERT_TRUE(untilSaucer(g, 1000));
        // Starting at the entry makes the first shot obey the 40 to 60 frames as well.
        uint32_t previous = g.frame();  // entry
        int shots = 0;
        while (g.state().saucer) {
            g.step(kIdle);
            const GameState& s = g.state();
            for (const Shot& shot : s.saucerShots) {
                // Only a shot fired in this very step still has all its 72 frames, so none is
                // counted twice.
                if (shot.framesLeft != 72) continue;  // new this frame
                ++shots;
                EXPECT_GE(g.frame() - previous, 40u);
                EXPECT_LE(g.frame() - previous, 60u);
                previous = g.frame();
                ASSERT_TRUE(s.saucer);
                EXPECT_EQ(shot.x8, s.saucer->x8);  // starts at the saucer
                EXPECT_EQ(shot.y8, s.saucer->y8);
                DisplayList l{};
                g.writeDisplayList(l);
                const auto drawn = shotsIn(l);
                EXPECT_NE(
                    std::find(drawn.begin(), drawn.end(), ScreenPoint{shot.x8 >> 3, shot.y8 >> 3}),
                    drawn.end())
                    << "shown from its first frame";
            }
            // Shots at least 40 frames apart that live 72 never number three: the first is gone
            // before the third at 80. The limit of two thus refuses none here, and no gap grows
            // beyond 60.
            EXPECT_LE(s.saucerShots.size(), 2u);
        }
        // The saucer stays 512 frames; even at 60 frames a shot, the eighth comes 480 frames after
        // the entry.
        EXPECT_GE(shots, 8);
    }
}

TEST(Saucer, ShotsLiveExactly72Frames) {
    Game g = emptyField(4);
    GameState& s = g.editState();
    s.saucer = saucerAt(100, 300);
    // With 1 left, the saucer fires in the next step.
    s.saucer->framesToFire = 1;
    g.step(kIdle);
    ASSERT_EQ(g.state().saucerShots.size(), 1u);
    // The saucer goes, and the long delay keeps another from coming, so that the one shot is the
    // only one to count.
    s.saucer.reset();
    s.framesToSaucer = 1'000'000;
    // The step that fired left 72 frames: 71 further steps keep the shot, the 72nd removes it.
    for (int f = 1; f < 72; ++f) {
        g.step(kIdle);
        ASSERT_EQ(g.state().saucerShots.size(), 1u) << "frame " << f;
    }
    g.step(kIdle);
    EXPECT_TRUE(g.state().saucerShots.empty());
}

TEST(Saucer, AtMostTwoShotsFly) {
    Game g = emptyField(5);
    GameState& s = g.editState();
    s.saucer = saucerAt(100, 300);
    // 1000 frames of life keep both places taken during the try in frame 1 and one of them until
    // the end of the test.
    s.saucerShots = {shotAt(800, 200, 1000), shotAt(800, 600, 1000)};
    s.saucer->framesToFire = 1;
    g.step(kIdle);
    EXPECT_EQ(g.state().saucerShots.size(), 2u);
    // Frees one place. The refused try has started a new wait, so the shot does not come at once.
    s.saucerShots.pop_back();
    while (g.state().saucerShots.size() < 2 && g.frame() < 100) g.step(kIdle);
    EXPECT_EQ(g.state().saucerShots.size(), 2u);
    EXPECT_GE(g.frame(), 41u);  // the next try came 40 to 60 frames after the refused one
    EXPECT_LE(g.frame(), 61u);
}

// Fraction of small saucers among `n` entries at the given score.
double smallShare(int64_t score, int n) {
    Game g = emptyField(6);
    g.editState().score = score;
    int small = 0;
    for (int i = 0; i < n; ++i) {
        // Brings a saucer in the next step; removing it again below makes room for the next entry
        // of the same game.
        g.editState().framesToSaucer = 1;
        g.step(kIdle);
        small += g.state().saucer->size == SaucerSize::Small;
        g.editState().saucer.reset();
    }
    return static_cast<double>(small) / n;
}

TEST(Saucer, SmallWithProbabilityDependingOnScore) {
    EXPECT_NEAR(smallShare(0, 4000), 0.2, 0.03);
    // 9999 and 10000 lie on either side of the score at which the share changes.
    EXPECT_NEAR(smallShare(9999, 4000), 0.2, 0.03);
    EXPECT_NEAR(smallShare(10000, 4000), 0.5, 0.03);
    EXPECT_NEAR(smallShare(250000, 4000), 0.5, 0.03);
}

// Direction units from a shot's velocity to the vector (dx, dy), -128..128.
double aimError(const Shot& shot, double dx, double dy) {
    const double units = 256 / (2 * M_PI);
    // Each angle is within half a turn, so their difference can reach a whole one and is brought
    // back below: 120 less -120 is 240, which becomes -16.
    double d = (std::atan2(shot.vy8, shot.vx8) - std::atan2(dy, dx)) * units;
    while (d > 128) d -= 256;
    while (d < -128) d += 256;
    return d;
}

TEST(Saucer, SmallOneAimsAtTheShipTheShorterWayWithinEightUnits) {
    struct Case {
        double x, y;    // saucer, screen units
        double dx, dy;  // the shorter way to (524, 524)
        bool shipPresent;
    } cases[] = {
        {100, 300, 424, 224, true},    {900, 800, -376, -276, true},
        {5, 524, -505, 0, true},        // across the left edge
        {524, 135, 0, -379, true},      // across the bottom edge
        {700, 890, -176, -366, false},  // the ship is away: still at (524, 524)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "saucer at " << c.x << ", " << c.y);
        double lo = 0, hi = 0;
        for (int i = 0; i < 200; ++i) {
            // A new seed each time, so that the first shot gets a different random error.
            Game g = emptyField(100 + i);
            GameState& s = g.editState();
            s.framesToSaucer = 1'000'000;
            s.ship.present = c.shipPresent;
            s.saucer = saucerAt(c.x, c.y, SaucerSize::Small);
            s.saucer->framesToFire = 1;
            g.step(kIdle);
            ASSERT_EQ(g.state().saucerShots.size(), 1u);
            const double err = aimError(g.state().saucerShots[0], c.dx, c.dy);
            // The 1.5 allows for rounding to whole numbers: at a speed of 64, one eighth sideways
            // turns the shot by about 0.6 units.
            EXPECT_LE(std::abs(err), 8 + 1.5);
            lo = std::min(lo, err);
            hi = std::max(hi, err);
        }
        // The errors must also spread to both sides, so a saucer that aims exactly fails as well.
        EXPECT_LT(lo, -6);
        EXPECT_GT(hi, 6);
    }
}

TEST(Saucer, LargeOneFiresInRandomDirections) {
    std::set<int> quadrants;
    std::set<std::pair<int, int>> velocities;
    for (int i = 0; i < 200; ++i) {
        Game g = emptyField(300 + i);
        GameState& s = g.editState();
        s.framesToSaucer = 1'000'000;
        s.saucer = saucerAt(300, 300, SaucerSize::Large);
        s.saucer->framesToFire = 1;
        g.step(kIdle);
        ASSERT_EQ(g.state().saucerShots.size(), 1u);
        const Shot& shot = g.state().saucerShots[0];
        EXPECT_NEAR(std::hypot(shot.vx8, shot.vy8), 63.5, 1.5);  // the ship's shot speed
        // The two signs give a number from 0 to 3, one for each quadrant, with zero counted as
        // positive.
        quadrants.insert((shot.vx8 >= 0 ? 1 : 0) + (shot.vy8 >= 0 ? 2 : 0));
        velocities.insert({shot.vx8, shot.vy8});
    }
    EXPECT_EQ(quadrants.size(), 4u);
    // If the 256 directions are equally likely, 200 draws give about 139 different ones.
    EXPECT_GT(velocities.size(), 100u);
}

}  // namespace
}  // namespace fels::test
