// The server's shot flights, as the player's decoder reads them, against the player's shot table:
// written twice on purpose, they must agree wherever the table holds a path and the shot has not
// wrapped.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ai/shot_table.h"
#include "screen/screen.h"
#include "tests/server/scenario.h"

namespace fels::test {
namespace {

using CrossShots = QuietGame;

TEST_F(CrossShots, ShownPositionsEqualTheShotTable) {
    int compared = 0;
    for (int a = 0; a < 256; ++a) {
        SCOPED_TRACE(testing::Message() << "direction " << a);
        const int row = (171 * a) % 256;
        state().ship.direction = static_cast<uint8_t>(a);
        state().previousKeys = kIdle;
        game.step(kFire);  // answers frame n; the shot is created in frame n+1
        ASSERT_EQ(state().shipShots.size(), 1u);
        GameStatus status;
        decodeScreen(list().data(), status);
        ASSERT_EQ(status.shotCount, 0);
        bool wrapped = false;
        Position previous{524, 524};
        for (int k = 0; k < 72; ++k) {
            game.step(kIdle);  // frame n+2+k
            decodeScreen(list().data(), status);
            ASSERT_EQ(status.shotCount, 1) << "k " << k;
            const Position p = status.shots[0];
            // A jump across the field is a wrap; from there on the table's unwrapped values and
            // the screen differ by a period.
            wrapped =
                wrapped || std::abs(p.x - previous.x) > 512 || std::abs(p.y - previous.y) > 384;
            previous = p;
            const ShotEntry entry = ShotTable[row][k];
            if (wrapped || (entry.x == 0 && entry.y == 0)) continue;
            ASSERT_EQ(p.x, entry.x) << "k " << k;
            ASSERT_EQ(p.y, entry.y) << "k " << k;
            ++compared;
        }
        game.step(kIdle);  // frame n+74: gone
        ASSERT_TRUE(state().shipShots.empty());
    }
    // Most entries take part: 18,432 in all, 1,844 without a path, the rest until the wrap.
    EXPECT_GT(compared, 12000);
}

}  // namespace
}  // namespace fels::test
