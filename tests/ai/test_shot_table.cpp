#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "ai/shot_table.h"

namespace {

// Rows that hold no flight at all, and rows cut short: (row, first entry without a path).
const std::set<int> kEmpty = {40,  43,  44,  45,  65,  66,  83,  88,  107, 108, 126,
                              127, 147, 148, 149, 171, 190, 195, 213, 238, 253};
const std::pair<int, int> kCut[] = {{21, 42},  {84, 46},  {104, 14}, {109, 32}, {152, 21},
                                    {191, 28}, {206, 71}, {210, 20}, {235, 42}};

int pathLength(int row) {
    if (kEmpty.count(row)) return 0;
    for (auto [r, len] : kCut)
        if (r == row) return len;
    return kShotEntries;
}

// The flight rule written out with the math library, independently of the table's own code.
ShotEntry ruleEntry(int row, int k) {
    const int a = (3 * row) % 256;
    const double angle = 2 * M_PI * a / 256;
    const int c = static_cast<int>(std::lround(127 * std::cos(angle)));
    const int s = static_cast<int>(std::lround(127 * std::sin(angle)));
    const int vx = static_cast<int>(std::floor(c / 2.0));
    const int vy = static_cast<int>(std::floor(s / 2.0));
    auto axis = [&](int v) {
        const int eighths = 8 * 524 + static_cast<int>(std::floor(v / 2.0)) + (k + 2) * v;
        return static_cast<int16_t>(std::floor(eighths / 8.0));
    };
    return ShotEntry{axis(vx), axis(vy)};
}

TEST(ShotTable, TellingRowsAndEntries) {
    struct Case {
        int row, k, x, y;
    } cases[] = {
        {0, 0, 543, 524},   {0, 1, 551, 524},   {0, 5, 583, 524},     {0, 6, 590, 524},
        {0, 13, 646, 524},  {0, 14, 653, 524},  {0, 71, 1102, 524},   {1, 0, 543, 525},
        {1, 1, 551, 525},   {1, 71, 1102, 560}, {96, 0, 538, 538},    {96, 1, 543, 543},
        {96, 71, 937, 937}, {128, 0, 504, 524}, {128, 1, 496, 524},   {128, 71, -64, 524},
        {192, 0, 524, 543}, {192, 1, 524, 551}, {192, 71, 524, 1102}, {64, 0, 524, 504},
        {64, 1, 524, 496},  {64, 71, 524, -64}, {37, 70, -2, 750},  // x is -13 eighths: flooring
                                                                    // gives -2, truncation would
                                                                    // give -1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " entry " << c.k);
        EXPECT_EQ(ShotTable[c.row][c.k].x, c.x);
        EXPECT_EQ(ShotTable[c.row][c.k].y, c.y);
    }
}

TEST(ShotTable, EveryEntryFollowsTheRuleOrHoldsNoPath) {
    int withoutPath = 0;
    for (int j = 0; j < kShotRows; ++j) {
        for (int k = 0; k < kShotEntries; ++k) {
            const ShotEntry e = ShotTable[j][k];
            if (k >= pathLength(j)) {
                ++withoutPath;
                EXPECT_EQ(e, (ShotEntry{0, 0})) << "row " << j << " entry " << k;
            } else {
                EXPECT_EQ(e, ruleEntry(j, k)) << "row " << j << " entry " << k;
                EXPECT_NE(e, (ShotEntry{0, 0})) << "row " << j << " entry " << k;
            }
        }
    }
    EXPECT_EQ(withoutPath, 1844);
}

// The first seven entries of a flight identify its row, whether the entries without a path count
// as (0, 0) or as what the rule would give them. Rows without any path all read (0, 0) and are
// told apart by holding no flight at all.
TEST(ShotTable, NoTwoRowsAgreeInMoreThanSixEntries) {
    auto agreement = [](auto entry, int a, int b) {
        int k = 0;
        while (k < kShotEntries && entry(a, k) == entry(b, k)) ++k;
        return k;
    };
    auto table = [](int j, int k) { return ShotTable[j][k]; };
    int most = 0;
    for (int a = 0; a < kShotRows; ++a)
        for (int b = a + 1; b < kShotRows; ++b) {
            if (pathLength(a) == 0 || pathLength(b) == 0) continue;
            EXPECT_LE(agreement(table, a, b), 6) << "rows " << a << ", " << b;
            most = std::max(most, agreement(ruleEntry, a, b));
        }
    EXPECT_EQ(most, 6);
    EXPECT_EQ(agreement(table, 21, 192), 6);
}

TEST(Ballistics, ShotFlightTime) {
    const Position ship{524, 524};
    struct Case {
        Position to;
        double expected;
    } cases[] = {
        {{524, 524}, -1.734375}, {{544, 524}, 0.765625}, {{546, 524}, 1.015625},
        {{624, 524}, 10.765625}, {{554, 564}, 4.515625},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(shotFlightTime(ship, c.to), c.expected);
    EXPECT_EQ(static_cast<int>(shotFlightTime(ship, ship)), -1);  // truncation toward zero
}

TEST(Ballistics, ClosestApproachTime) {
    EXPECT_DOUBLE_EQ(closestApproachTime({0, 0}, 64, 0, {80, 30}), 10.0);
    EXPECT_DOUBLE_EQ(closestApproachTime({0, 0}, 64, 0, {-80, 30}), -10.0);
    EXPECT_DOUBLE_EQ(closestApproachTime({10, 10}, 0, -8, {10, 0}), 10.0);
    EXPECT_GE(closestApproachTime({0, 0}, 0, 0, {5, 5}), 0.0);  // no motion: never in the past
}

}  // namespace
