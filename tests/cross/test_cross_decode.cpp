// The player's decoder reads back what the server drew: the ship in every direction, and every
// rock, saucer and shot over long seeded games.
#include <gtest/gtest.h>

#include "screen/screen.h"
#include "tests/server/scenario.h"

namespace fels::test {
namespace {

// Sets the server's drawing against the player's decodeScreen: a Game's state is written to a
// display list, decoded, and compared with the state it came from. One test arranges the state by
// hand and turns the ship through its directions; the other plays seeded games and compares them
// frame by frame. Objects are matched by index, so the drawing order counts as well as the values.
int scaleOf(RockSize size) {
    return size == RockSize::Large ? 0 : size == RockSize::Medium ? 15 : 14;
}

GameStatus decode(const Game& game) {
    DisplayList l{};
    game.writeDisplayList(l);
    GameStatus status;
    decodeScreen(l.data(), status);
    return status;
}

using CrossShip = QuietGame;

TEST_F(CrossShip, TheDecoderFindsTheShipInEveryDirection) {
    for (const bool crowded : {false, true}) {
        if (crowded) {
            // Shots (dots) and calls drawn before the ship must not disturb it.
            state().rocks = {rockAt(100, 200), rockAt(300, 400, RockSize::Small)};
            state().saucer = saucerAt(800, 700);
            state().saucerShots = {shotAt(600, 600), shotAt(650, 600)};
            state().shipShots = {shotAt(700, 300, 60), shotAt(710, 300, 60)};
            state().debris = {Debris{500, 500, 0, 20}};
        }
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not
        // end.
        for (int d = 0; d < 256; ++d) {
            state().ship.direction = static_cast<uint8_t>(d);
            const GameStatus s = decode(game);
            ASSERT_TRUE(s.shipPresent) << "direction " << d << (crowded ? ", crowded" : "");
            EXPECT_EQ(s.shipX, 524);
            EXPECT_EQ(s.shipY, 524);
        }
    }
    // The crowd of the second pass is still on the field, so none of its rocks, shots or other
    // objects may be taken for a ship.
    state().ship.present = false;
    EXPECT_FALSE(decode(game).shipPresent);
}

TEST(CrossObjects, TheDecoderReadsBackEveryObjectOfALongGame) {
    for (const uint64_t seed : {31u, 32u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Game game(seed, GameOptions{true});
        int rocks = 0, saucers = 0, shots = 0;
        for (int f = 0; f < 18000; ++f) {
            // Left held, fire pressed every other frame.
            game.step(static_cast<uint8_t>(kLeft | (game.frame() % 2 ? 0x02 : 0)));
            const GameState& st = game.state();
            const GameStatus s = decode(game);
            // The count is checked first because it bounds the loop below, which indexes the
            // server's rocks with it.
            ASSERT_EQ(s.rockCount, static_cast<int>(st.rocks.size())) << "frame " << game.frame();
            for (int i = 0; i < s.rockCount; ++i) {
                const Rock& r = st.rocks[static_cast<size_t>(i)];
                // The state holds positions in eighths and the screen whole units: an x8 of 4195
                // is shown as 4195 >> 3 = 524.
                ASSERT_EQ(s.rocks[i].x, r.x8 >> 3);
                ASSERT_EQ(s.rocks[i].y, r.y8 >> 3);
                ASSERT_EQ(s.rocks[i].type, r.outline);
                ASSERT_EQ(s.rocks[i].scale, scaleOf(r.size));
            }
            ASSERT_EQ(s.saucerPresent, st.saucer.has_value());
            if (st.saucer) {
                ASSERT_EQ(s.saucerX, st.saucer->x8 >> 3);
                ASSERT_EQ(s.saucerY, st.saucer->y8 >> 3);
                ASSERT_EQ(s.saucerScale, st.saucer->size == SaucerSize::Large ? 15 : 14);
            }
            std::vector<Position> drawn;
            // A ship shot is in the state before it is on the screen: with framesLeft at 73 it is
            // not expected yet, at 72 it is. Ship shots go in ahead of saucer shots, the order the
            // decoder must report.
            for (const Shot& shot : st.shipShots)
                if (shot.framesLeft < 73) drawn.push_back(Position{shot.x8 >> 3, shot.y8 >> 3});
            for (const Shot& shot : st.saucerShots)
                drawn.push_back(Position{shot.x8 >> 3, shot.y8 >> 3});
            ASSERT_EQ(s.shotCount, static_cast<int>(drawn.size()));
            for (int i = 0; i < s.shotCount; ++i)
                ASSERT_EQ(s.shots[i], drawn[static_cast<size_t>(i)]);
            ASSERT_EQ(s.shipPresent, st.ship.present);
            if (s.shipPresent) {
                ASSERT_EQ(s.shipX, 524);
                ASSERT_EQ(s.shipY, 524);
            }
            rocks += s.rockCount;
            saucers += s.saucerPresent;
            shots += s.shotCount;
        }
        // These totals count objects once per frame, and keep the comparisons from passing on
        // empty screens: over 18,000 frames they ask for more than one rock a frame on average.
        EXPECT_GT(rocks, 18000);
        EXPECT_GT(saucers, 1000);
        EXPECT_GT(shots, 18000);
    }
}

}  // namespace
}  // namespace fels::test
