// The game's random generator and the integer aim.
#include <gtest/gtest.h>

#include <map>

#include "server/game/game_numbers.h"
#include "server/game/game_random.h"
#include "server/game/splitmix.h"

namespace fels {
namespace {

TEST(Random, SplitMix64MatchesItsPublishedOutput) {
    uint64_t state = 1234567;
    const uint64_t expected[] = {6457827717110365317ULL, 3203168211198807973ULL,
                                 9817491932198370423ULL, 4593380528125082431ULL,
                                 16408922859458223821ULL};
    // splitMix64 must advance the state through its argument, as the loop passes the same variable
    // each time; the values hold only in this order.
    for (const uint64_t e : expected) EXPECT_EQ(splitMix64(state), e);
}

TEST(Random, SameSeedSameDrawsOtherSeedOtherDraws) {
    Random a(42), b(42), c(43);
    int same = 0;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t x = a.next();
        EXPECT_EQ(x, b.next());
        // The third generator is drawn in step with the other two, so only draws at the same
        // position are compared.
        same += x == c.next();
    }
    EXPECT_EQ(same, 0);
}

TEST(Random, UniformIntCoversItsRangeEvenly) {
    Random r(1);
    struct Case {
        int lo, hi;
    } cases[] = {{400, 900}, {-8, 8}, {1, 4}, {0, 0}, {0, 255}};
    for (const Case& c : cases) {
        std::map<int, int> counts;
        // The number of draws grows with the range: 3400 for -8 to 8, 51,200 for 0 to 255.
        const int n = 200 * (c.hi - c.lo + 1);
        for (int i = 0; i < n; ++i) {
            const int v = r.uniformInt(c.lo, c.hi);
            ASSERT_GE(v, c.lo);
            ASSERT_LE(v, c.hi);
            ++counts[v];
        }
        // The map holds only values that were drawn, so with the bounds checked above this size
        // means that none was missed.
        EXPECT_EQ(static_cast<int>(counts.size()), c.hi - c.lo + 1);
        for (const auto& [v, k] : counts) {
            EXPECT_GT(k, 120) << v;  // 200 expected
            EXPECT_LT(k, 280) << v;
        }
    }
}

TEST(Random, SignedMagnitudeIsNeverZero) {
    Random r(2);
    std::map<int, int> counts;
    for (int i = 0; i < 10000; ++i) ++counts[r.signedMagnitude(4, 12)];
    // Nine magnitudes, 4 to 12, with two signs each.
    EXPECT_EQ(counts.size(), 18u);
    EXPECT_EQ(counts.count(0), 0u);
    for (int v = -3; v <= 3; ++v) EXPECT_EQ(counts.count(v), 0u);
}

TEST(Random, Chance) {
    Random r(3);
    int hits = 0;
    for (int i = 0; i < 100000; ++i) hits += r.chance(0.2);
    // The standard deviation of this share is about 0.0013, so 0.01 leaves wide room.
    EXPECT_NEAR(hits / 100000.0, 0.2, 0.01);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(r.chance(0.0));
        EXPECT_TRUE(r.chance(1.0));
    }
}

TEST(Aim, DirectionTowards) {
    struct Case {
        int dx, dy, direction;
    } cases[] = {{100, 0, 0},    {0, 100, 64}, {-100, 0, 128}, {0, -100, 192},
                 {100, 100, 32}, {-5, 5, 96},  {1000, -1, 0},  {-4040, 0, 128}};
    // A turn is 256 units, so (100, 100) at 45 degrees is 32; (1000, -1) lies just below zero and
    // must come out as 0, not 255 or 256.
    for (const Case& c : cases)
        EXPECT_EQ(rules::directionTowards(c.dx, c.dy), c.direction) << c.dx << ", " << c.dy;
}

}  // namespace
}  // namespace fels
