// Waves of rocks: sizes, placement, speeds and the pause between waves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "server/game/game_numbers.h"
#include "tests/server/scenario.h"

namespace fels::test {
namespace {

// Checks one freshly placed wave. Positions are in eighths of a unit, so the edges are x 0 and
// 1023.875, y 128 and 895.875. A failed count returns from this helper only; the calling test goes
// on.
void expectWaveRocks(const std::vector<Rock>& rocks, size_t count) {
    ASSERT_EQ(rocks.size(), count);
    for (const Rock& r : rocks) {
        EXPECT_EQ(r.size, RockSize::Large);
        EXPECT_GE(r.outline, 1);
        EXPECT_LE(r.outline, 4);
        const bool onEdge = r.x8 == 0 || r.x8 == 8191 || r.y8 == 1024 || r.y8 == 7167;
        EXPECT_TRUE(onEdge) << r.x8 << ", " << r.y8;
        const double dx = r.x8 / 8.0 - 524;
        const double dy = r.y8 / 8.0 - 524;
        EXPECT_GE(std::hypot(dx, dy), 200.0);
        for (const int v : {r.vx8, r.vy8}) {
            EXPECT_GE(std::abs(v), 4);
            EXPECT_LE(std::abs(v), 12);
        }
    }
}

TEST(Waves, SizesGrowToElevenAnd120FramesApart) {
    Game game(21, {});
    // Holds the saucer back for the 700 or so frames stepped here, so that the field stays empty
    // between waves.
    game.editState().framesToSaucer = 1'000'000;
    expectWaveRocks(game.state().rocks, 4);
    EXPECT_EQ(game.wave(), 1);
    // Sizes of waves 2 to 7; the step of two stops at 11, where it would reach 12.
    const size_t sizes[] = {6, 8, 10, 11, 11, 11};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        game.editState().rocks.clear();  // the last rock of the wave is gone in the next frame
        game.step(kIdle);
        const uint32_t cleared = game.frame();
        EXPECT_EQ(game.stats().wavesCleared, static_cast<int>(i) + 1);
        // The field must stay empty up to frame cleared + 119; the single step after the loop
        // makes frame cleared + 120, which must bring the wave.
        while (game.frame() < cleared + 119) {
            game.step(kIdle);
            ASSERT_TRUE(game.state().rocks.empty());
        }
        game.step(kIdle);
        SCOPED_TRACE(testing::Message() << "wave " << i + 2);
        EXPECT_EQ(game.wave(), static_cast<int>(i) + 2);
        expectWaveRocks(game.state().rocks, sizes[i]);
    }
}

TEST(Waves, TheLastRockDestroyedStartsThePause) {
    Game game(22, {});
    GameState& s = game.editState();
    s.framesToSaucer = 1'000'000;
    // Rock and shot share one spot, so the next step destroys the rock, and a small one leaves no
    // pieces to keep the wave alive.
    s.rocks = {rockAt(200, 300, RockSize::Small)};
    s.shipShots = {shotAt(200, 300)};
    game.step(kIdle);
    const uint32_t cleared = game.frame();
    EXPECT_EQ(game.stats().wavesCleared, 1);
    while (game.frame() < cleared + 120) game.step(kIdle);
    EXPECT_EQ(game.state().rocks.size(), 6u);
}

TEST(Waves, PlacementAndSpeedsVaryWithTheSeed) {
    std::set<int> outlines, edges, speeds;
    for (uint64_t seed = 0; seed < 50; ++seed) {
        const Game game(seed, {});
        for (const Rock& r : game.state().rocks) {
            outlines.insert(r.outline);
            // Tested in order, so a rock in a corner counts for its x edge; 3 takes what is left,
            // y8 7167.
            edges.insert(r.x8 == 0 ? 0 : r.x8 == 8191 ? 1 : r.y8 == 1024 ? 2 : 3);
            speeds.insert(r.vx8);
            speeds.insert(r.vy8);
        }
    }
    // 50 seeds with 4 rocks each give 200 outlines and 400 speeds, enough to meet each value.
    EXPECT_EQ(outlines.size(), 4u);
    EXPECT_EQ(edges.size(), 4u);
    EXPECT_EQ(speeds.size(), 18u);  // -12..-4 and 4..12
}

}  // namespace
}  // namespace fels::test
