// Whole seeded games: determinism, and the rules' invariants over a long game.
#include <gtest/gtest.h>

#include "tests/server/list_reader.h"
#include "tests/server/scenario.h"

namespace fels::test {
namespace {

// Left held every frame, fire pressed every other frame.
uint8_t spinAndFire(uint32_t frame) {
    // The low bit of the frame number drives the fire bit: frame 0 gives kLeft alone, frame 1
    // gives kLeft | 0x02, so fire is released between presses.
    return static_cast<uint8_t>(kLeft | (frame % 2 ? 0x02 : 0));
}

// Takes the running hash and returns the new one, so lists chain in order; the unsigned product
// wraps modulo 2^64 as FNV-1a needs.
uint64_t fnv1a(uint64_t h, const DisplayList& l) {
    for (const uint8_t b : l) h = (h ^ b) * 0x100000001B3ULL;
    return h;
}

// Hashes the list before stepping, so the opening picture counts and the one after the last step
// does not.
uint64_t playAndHash(uint64_t seed, int frames, uint8_t (*keys)(uint32_t)) {
    Game game(seed, GameOptions{true});
    DisplayList l{};
    uint64_t h = 0xCBF29CE484222325ULL;
    for (int f = 0; f < frames; ++f) {
        game.writeDisplayList(l);
        h = fnv1a(h, l);
        game.step(keys(game.frame()));
    }
    return h;
}

uint8_t idle(uint32_t) {
    return kIdle;
}

TEST(MatchPlay, SameSeedAndKeysGiveTheSameListsByteForByte) {
    const uint64_t h = playAndHash(1, 5000, spinAndFire);
    EXPECT_EQ(playAndHash(1, 5000, spinAndFire), h);
    // Without these two inequalities a hash that ignored seed or keys would pass.
    EXPECT_NE(playAndHash(2, 5000, spinAndFire), h);
    EXPECT_NE(playAndHash(1, 5000, idle), h);
}

TEST(MatchPlay, RulesHoldThroughoutALongGame) {
    for (const uint64_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Game game(seed, GameOptions{true});
        DisplayList l{};
        int64_t score = 0;
        for (int f = 0; f < 18000; ++f) {
            game.step(spinAndFire(game.frame()));
            const GameState& s = game.state();
            ASSERT_LE(s.rocks.size(), 27u);
            ASSERT_LE(s.shipShots.size(), 4u);
            ASSERT_LE(s.saucerShots.size(), 2u);
            for (const Rock& r : s.rocks) {
                ASSERT_TRUE(r.x8 >= 0 && r.x8 <= 8191 && r.y8 >= 1024 && r.y8 <= 7167);
            }
            if (s.saucer) {
                ASSERT_TRUE(s.saucer->x8 >= 0 && s.saucer->x8 <= 8191);
            }
            // The last score is kept across a game over, so continuing must not reset the score.
            ASSERT_GE(game.stats().score, score);
            score = game.stats().score;
            ASSERT_EQ(score, s.score);
            game.writeDisplayList(l);
            const int halt = haltWord(l);
            ASSERT_GE(halt, 1);
            ASSERT_LE(halt, 511);
            size_t shown = s.saucerShots.size();
            // A ship shot with 73 or more frames left is not drawn yet. Two saucer shots and ship
            // shots at 73 and 40 give 2 + 1 = 3.
            for (const Shot& shot : s.shipShots) shown += shot.framesLeft < 73;
            ASSERT_EQ(shotsIn(l).size(), shown);
        }
        const GameStats& st = game.stats();
        // Four shots per 73 frames at most: about 980 in 18,000 frames with the ship present.
        EXPECT_GT(st.shotsFired, 800);
        // Loose floors, so the invariants above cannot pass on a game where little happens.
        EXPECT_GT(st.hits(), 80);
        EXPECT_GT(st.score, 5000);
        EXPECT_GE(st.gamesOver, 1);  // the --continue path was taken
        EXPECT_FALSE(game.over());
    }
}

TEST(MatchPlay, AnIdleShipIsLostSoonerOrLater) {
    // The frame cap ends the loop if the game never does, and the next check then fails.
    Game game(5, {});
    while (!game.over() && game.frame() < 100000) game.step(kIdle);
    EXPECT_TRUE(game.over());
    EXPECT_EQ(game.stats().shipsLost, 3);
    EXPECT_EQ(game.stats().shotsFired, 0);
}

}  // namespace
}  // namespace fels::test
