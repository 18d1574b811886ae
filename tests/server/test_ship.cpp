// The ship: firing (press edge, four shots, the flight of a shot), turning.
#include <gtest/gtest.h>

#include <cmath>

#include "server/game/game_numbers.h"
#include "tests/server/list_reader.h"
#include "tests/server/scenario.h"

namespace fels::test {
namespace {

// The flight rule written out with the math library: where a shot fired in direction a is in
// frame n+2+k, screen units, wrapped onto the field.
ScreenPoint flightPoint(int a, int k) {
    const double angle = 2 * M_PI * a / 256;
    const auto axis = [&](double f, int period, int min) {
        const int c = static_cast<int>(std::lround(127 * f));
        const int v = static_cast<int>(std::floor(c / 2.0));
        int p = 8 * 524 + static_cast<int>(std::floor(v / 2.0)) + (k + 2) * v;
        p = ((p - min) % period + period) % period + min;
        return static_cast<int>(std::floor(p / 8.0));
    };
    return ScreenPoint{axis(std::cos(angle), 8192, 0), axis(std::sin(angle), 6144, 1024)};
}

using ShipTest = QuietGame;

TEST_F(ShipTest, ShotFliesByTheFormulaInEveryDirection) {
    for (int a = 0; a < 256; ++a) {
        SCOPED_TRACE(testing::Message() << "direction " << a);
        state().ship.direction = static_cast<uint8_t>(a);
        state().previousKeys = kIdle;
        game.step(kFire);  // frame n+1: the shot exists but is not shown
        ASSERT_EQ(state().shipShots.size(), 1u);
        ASSERT_TRUE(shotsIn(list()).empty());
        for (int k = 0; k < 72; ++k) {
            game.step(kIdle);  // frame n+2+k
            const auto shots = shotsIn(list());
            ASSERT_EQ(shots.size(), 1u) << "k " << k;
            ASSERT_EQ(shots[0], flightPoint(a, k)) << "k " << k;
        }
        game.step(kIdle);  // frame n+74: gone
        EXPECT_TRUE(state().shipShots.empty());
        EXPECT_TRUE(shotsIn(list()).empty());
    }
}

TEST_F(ShipTest, TellingVelocities) {
    struct Case {
        int direction, vx, vy;
    } cases[] = {{0, 63, 0},    {3, 63, 4},    {32, 45, 45},  {64, 0, 63},
                 {128, -64, 0}, {192, 0, -64}, {111, -58, 25}};
    for (const Case& c : cases) {
        const rules::Velocity v = rules::shotVelocity(static_cast<uint8_t>(c.direction));
        EXPECT_EQ(v.x, c.vx) << "direction " << c.direction;
        EXPECT_EQ(v.y, c.vy) << "direction " << c.direction;
    }
}

TEST_F(ShipTest, FiresOnThePressEdgeOnly) {
    steps(10, kFire);  // held: one shot
    EXPECT_EQ(state().shipShots.size(), 1u);
    game.step(kIdle);
    game.step(kFire);
    EXPECT_EQ(state().shipShots.size(), 2u);
    EXPECT_EQ(game.stats().shotsFired, 2);
    // Other keys held with fire do not make a new press.
    game.step(kFire | kLeft);
    EXPECT_EQ(state().shipShots.size(), 2u);
}

TEST_F(ShipTest, AtMostFourShotsFly) {
    // Shots fired in frames 1, 3, 5 and 7; the first exists up to frame 73. A press in the step
    // that computes frame `press` fires again only once that shot is gone.
    struct Case {
        uint32_t press;
        int fired;
    } cases[] = {{9, 4}, {73, 4}, {74, 5}};
    for (const Case& c : cases) {
        Game g(7, {});
        g.editState().rocks.clear();
        g.editState().waveActive = false;
        g.editState().framesToSaucer = 1'000'000;
        for (int i = 0; i < 4; ++i) {
            g.step(kFire);
            g.step(kIdle);
        }
        ASSERT_EQ(g.editState().shipShots.size(), 4u);
        while (g.frame() + 1 < c.press) g.step(kIdle);
        g.step(kFire);
        EXPECT_EQ(g.stats().shotsFired, c.fired) << "press in frame " << c.press;
        EXPECT_LE(g.state().shipShots.size(), 4u);
    }
}

TEST_F(ShipTest, FiresInTheDirectionBeforeTheTurn) {
    state().ship.direction = 0;
    game.step(kFire | kLeft);
    ASSERT_EQ(state().shipShots.size(), 1u);
    EXPECT_EQ(state().shipShots[0].vx8, 63);
    EXPECT_EQ(state().shipShots[0].vy8, 0);
    EXPECT_EQ(state().ship.direction, 3);
}

TEST_F(ShipTest, Turning) {
    struct Case {
        uint8_t keys;
        int from, to;
    } cases[] = {{kLeft, 64, 67}, {kRight, 64, 61}, {0x58, 64, 64}, {kIdle, 64, 64}, {0x45, 64, 64},
                 {kLeft, 254, 1}, {kRight, 1, 254}, {0x55, 64, 67},  // 0x01 and 0x04 are ignored
                 {0x10, 0, 3}};                                      // 0x40 is not needed
    for (const Case& c : cases) {
        state().ship.direction = static_cast<uint8_t>(c.from);
        game.step(c.keys);
        EXPECT_EQ(state().ship.direction, c.to) << "keys " << int(c.keys) << " from " << c.from;
    }
}

TEST_F(ShipTest, AbsentShipNeitherTurnsNorFires) {
    state().ship.present = false;
    state().ship.destroyedFrame = game.frame();
    state().ship.direction = 10;
    game.step(kFire | kLeft);
    EXPECT_TRUE(state().shipShots.empty());
    EXPECT_EQ(state().ship.direction, 10);
    EXPECT_EQ(game.stats().shotsFired, 0);
}

}  // namespace
}  // namespace fels::test
