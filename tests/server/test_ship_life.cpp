// The ship's destruction and return, game over and --continue.
#include <gtest/gtest.h>

#include "server/game/game_numbers.h"
#include "tests/server/list_reader.h"
#include "tests/server/scenario.h"

namespace fels::test {
namespace {

using ShipLifeTest = QuietGame;

// Rams a still small rock into the ship; returns the frame of the destruction.
uint32_t ram(Game& game) {
    // The ship must be present at (524, 524). The hit also scores 100 points, which callers that
    // check the score have to add, and the frame returned is the one from which the 120 frames of
    // absence count.
    game.editState().rocks.push_back(rockAt(524, 524, RockSize::Small));
    game.step(kIdle);
    EXPECT_FALSE(game.state().ship.present);
    return game.frame();
}

TEST_F(ShipLifeTest, ReturnsAfter120FramesWhenTheCentreIsClear) {
    // Any direction but 64 will do: it shows that the return sets the direction rather than
    // keeping the old one.
    state().ship.direction = 200;
    const uint32_t m = ram(game);
    EXPECT_EQ(game.ships(), 2);
    // The last pass computes frame m + 119. The keys are let go for the frame of the return, so no
    // turn can hide the direction of 64.
    while (game.frame() < m + 119) {
        game.step(kFire | kLeft);  // no shots, no turning while absent
        EXPECT_FALSE(state().ship.present);
    }
    EXPECT_EQ(game.stats().shotsFired, 0);
    game.step(kIdle);  // frame m + 120
    EXPECT_TRUE(state().ship.present);
    EXPECT_EQ(state().ship.direction, 64);
    EXPECT_EQ(game.ships(), 2);
}

TEST_F(ShipLifeTest, WaitsWhileAnythingIsWithin120Units) {
    enum Kind { RockNear, SaucerNear, SaucerShotNear };
    struct Case {
        Kind kind;
        // The limit is inclusive: 120 still blocks, 121 does not.
        int units;  // distance from (524, 524)
        bool blocks;
    } cases[] = {{RockNear, 120, true},       {RockNear, 121, false},
                 {SaucerNear, 120, true},     {SaucerNear, 121, false},
                 {SaucerShotNear, 120, true}, {SaucerShotNear, 121, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " at " << c.units);
        Game g(11, {});
        g.editState().rocks.clear();
        g.editState().waveActive = false;
        // Keeps a saucer of the game's own from entering and blocking the centre by chance.
        g.editState().framesToSaucer = 1'000'000;
        const uint32_t m = ram(g);
        // The obstacle is placed only after the ramming, so it cannot take part in the
        // destruction.
        GameState& s = g.editState();
        switch (c.kind) {
            case RockNear:
                s.rocks = {rockAt(524, 524 + c.units, RockSize::Small)};
                break;
            case SaucerNear:
                s.saucer = saucerAt(524 - c.units, 524);
                break;
            case SaucerShotNear:
                // The shot has to outlive the wait of 300 frames, or it would stop blocking by
                // itself.
                s.saucerShots = {shotAt(524 + c.units, 524, 1'000)};
                break;
        }
        while (g.frame() < m + 300) g.step(kIdle);
        EXPECT_EQ(g.state().ship.present, !c.blocks);
        if (c.blocks) {
            s.rocks.clear();
            s.saucer.reset();
            s.saucerShots.clear();
            // The 120 frames are long over, so the ship returns in the next step; the wait does
            // not start again when the centre clears.
            g.step(kIdle);  // the first clear frame
            EXPECT_TRUE(g.state().ship.present);
        }
    }
}

TEST_F(ShipLifeTest, TheLastShipEndsTheGame) {
    for (int life = 3; life >= 1; --life) {
        EXPECT_EQ(game.ships(), life);
        EXPECT_FALSE(game.over());
        ram(game);
        state().rocks.clear();
        // More than the 120 frames of absence, so the ship is back for the next ramming, except
        // after the last.
        steps(200);
    }
    EXPECT_EQ(game.ships(), 0);
    EXPECT_TRUE(game.over());
    EXPECT_EQ(game.stats().shipsLost, 3);
    EXPECT_EQ(game.stats().gamesOver, 1);
    steps(500);  // never comes back
    EXPECT_FALSE(state().ship.present);
    EXPECT_TRUE(game.over());
}

class ContinueTest : public QuietGame {
  protected:
    ContinueTest() : QuietGame(GameOptions{true}) {}
};

TEST_F(ContinueTest, ANewGameStarts120FramesAfterGameOver) {
    state().score = 1230;
    state().ships = 1;
    const uint32_t m = ram(game);
    EXPECT_EQ(game.ships(), 0);
    // With this option the lost game is counted in gamesOver, but over() stays false.
    EXPECT_FALSE(game.over());
    EXPECT_EQ(game.stats().gamesOver, 1);
    state().rocks.clear();
    state().rocks.push_back(rockAt(100, 200));  // left over from the old game
    while (game.frame() < m + 119) {
        game.step(kIdle);
        EXPECT_FALSE(state().ship.present);
    }
    game.step(kIdle);  // frame m + 120
    EXPECT_TRUE(state().ship.present);
    EXPECT_EQ(state().ship.direction, 64);
    EXPECT_EQ(game.ships(), 3);
    EXPECT_EQ(game.wave(), 1);
    // The rock left at (100, 200) would make five, so the new game must have dropped it.
    ASSERT_EQ(state().rocks.size(), 4u);
    for (const Rock& r : state().rocks) EXPECT_EQ(r.size, RockSize::Large);
    EXPECT_EQ(game.stats().score, 1230 + 100);  // the ramming scored; the score adds up
    EXPECT_FALSE(game.over());
}

TEST_F(ShipLifeTest, RammingPastAThresholdOnTheLastShipKeepsTheGameGoing) {
    // The order decides: 9950 + 100 passes 10,000 and brings a ship first, 1 + 1 - 1 = 1. With the
    // loss taken first, none would be left and the game would be over.
    state().ships = 1;
    state().score = 9950;
    ram(game);  // 100 points reach 10,000 before the ship is lost
    EXPECT_EQ(game.ships(), 1);
    EXPECT_FALSE(game.over());
    EXPECT_EQ(game.stats().score, 10050);
}

TEST_F(ShipLifeTest, AShotAfterTheLastLossScoresButBringsNoShip) {
    state().ships = 1;
    // Ramming gives 9950, just short of the threshold, so the last ship is lost. Only the shot's
    // 100 points pass 10,000, when the game is already over.
    state().score = 9850;
    state().shipShots = {shotAt(200, 300, 50)};
    ram(game);  // 100 points; the shot flies on
    EXPECT_TRUE(game.over());
    // Puts a rock under the flying shot, so that the next step scores the hit.
    state().rocks = {rockAt(200, 300, RockSize::Small)};
    game.step(kIdle);
    EXPECT_EQ(game.stats().score, 10050);
    EXPECT_EQ(game.ships(), 0);
    EXPECT_TRUE(game.over());
}

}  // namespace
}  // namespace fels::test
