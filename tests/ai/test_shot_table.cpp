#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "ai/shot_table.h"

namespace {

// The entries without a path, written here as data and not taken from the table's own lists:
// all 72 entries of the rows in the first list, and in each row of the second list the entries
// from the one beside it in the third on.
constexpr int kStatedEmptyRows[] = {40,  43,  44,  45,  65,  66,  83,  88,  107, 108, 126,
                                    127, 147, 148, 149, 171, 190, 195, 213, 238, 253};
constexpr int kStatedCutRows[] = {21, 84, 104, 109, 152, 191, 206, 210, 235};
constexpr int kStatedFirstEmptyEntries[] = {42, 46, 14, 32, 21, 28, 71, 20, 42};
// Entries without a path in all.
constexpr int kStatedEntriesWithoutPath = 1844;

// Whether entry k of row j holds a path by the lists above.
bool statedPath(int row, int k) {
    for (int r : kStatedEmptyRows)
        if (r == row) return false;
    for (size_t i = 0; i < std::size(kStatedCutRows); ++i)
        if (kStatedCutRows[i] == row) return k < kStatedFirstEmptyEntries[i];
    return true;
}

// The flight rule written out with the math library, independently of the table's own code: the
// position in eighths advanced frame by frame from the first one, rounded down to screen units.
ShotEntry ruleEntry(int row, int k) {
    const int a = (3 * row) % 256;
    const double angle = 2 * M_PI * a / 256;
    const int c = static_cast<int>(std::lround(127 * std::cos(angle)));
    const int s = static_cast<int>(std::lround(127 * std::sin(angle)));
    const int vx = static_cast<int>(std::floor(c / 2.0));
    const int vy = static_cast<int>(std::floor(s / 2.0));
    auto axis = [&](int v) {
        long eighths = 8 * 524 + static_cast<long>(std::floor(v / 2.0)) + 2 * v;
        for (int step = 0; step < k; ++step) eighths += v;
        return static_cast<int16_t>(std::floor(static_cast<double>(eighths) / 8.0));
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

// Every row's heading, also of the rows without a flight, is the rounded unit vector of game
// direction 3 j; and the row of a direction undoes that.
TEST(ShotTable, RowHeadingsAndTheRowOfEachDirection) {
    for (int j = 0; j < kShotRows; ++j) {
        const double angle = 2 * M_PI * ((3 * j) % 256) / 256;
        EXPECT_EQ(ShotRowHeadings[j].cos127, std::lround(127 * std::cos(angle))) << "row " << j;
        EXPECT_EQ(ShotRowHeadings[j].sin127, std::lround(127 * std::sin(angle))) << "row " << j;
        EXPECT_EQ(shotRowOfDirection(shotRowDirection(j)), j);
    }
    EXPECT_EQ(shotRowOfDirection(3), 1);
    EXPECT_EQ(shotRowDirection(86), 2);  // 258 turns over
}

// The stated lists agree with the stated count: 21 whole rows and the tails of nine.
TEST(ShotTable, StatedEntriesWithoutPathAddUp) {
    int n = static_cast<int>(std::size(kStatedEmptyRows)) * kShotEntries;
    for (int first : kStatedFirstEmptyEntries) n += kShotEntries - first;
    EXPECT_EQ(n, kStatedEntriesWithoutPath);
}

// Every entry is (0, 0) where the stated lists say it holds no path, and elsewhere follows the
// rule and is never (0, 0).
TEST(ShotTable, EveryEntryFollowsTheRuleOrHoldsNoPath) {
    int withoutPath = 0;
    for (int j = 0; j < kShotRows; ++j) {
        for (int k = 0; k < kShotEntries; ++k) {
            const ShotEntry e = ShotTable[j][k];
            if (!statedPath(j, k)) {
                ++withoutPath;
                EXPECT_EQ(e, (ShotEntry{0, 0})) << "row " << j << " entry " << k;
            } else {
                EXPECT_EQ(e, ruleEntry(j, k)) << "row " << j << " entry " << k;
                EXPECT_NE(e, (ShotEntry{0, 0})) << "row " << j << " entry " << k;
            }
        }
    }
    EXPECT_EQ(withoutPath, kStatedEntriesWithoutPath);
    // The rows cut short end exactly where stated: the entry before holds a path.
    for (size_t i = 0; i < std::size(kStatedCutRows); ++i) {
        const int row = kStatedCutRows[i];
        const int first = kStatedFirstEmptyEntries[i];
        EXPECT_NE(ShotTable[row][first - 1], (ShotEntry{0, 0})) << "row " << row;
        EXPECT_EQ(ShotTable[row][first], (ShotEntry{0, 0})) << "row " << row;
    }
}

// The first seven entries of a flight identify its row, whether the entries without a path count
// as (0, 0) or as what the rule would give them. Rows without any path all read (0, 0) and are
// told apart by holding no flight at all. Nor do two rows hold the same position at more than six
// entry indexes anywhere along their paths, so seven positions of a flight at their indexes,
// whichever they are, identify its row too.
TEST(ShotTable, NoTwoRowsAgreeInMoreThanSixEntries) {
    auto agreement = [](auto entry, int a, int b) {
        int k = 0;
        while (k < kShotEntries && entry(a, k) == entry(b, k)) ++k;
        return k;
    };
    auto table = [](int j, int k) { return ShotTable[j][k]; };
    int most = 0;
    int mostAnywhere = 0;
    for (int a = 0; a < kShotRows; ++a)
        for (int b = a + 1; b < kShotRows; ++b) {
            if (!statedPath(a, 0) || !statedPath(b, 0)) continue;
            EXPECT_LE(agreement(table, a, b), 6) << "rows " << a << ", " << b;
            most = std::max(most, agreement(ruleEntry, a, b));
            int anywhere = 0;
            for (int k = 0; k < kShotEntries; ++k)
                anywhere += statedPath(a, k) && statedPath(b, k) && table(a, k) == table(b, k);
            EXPECT_LE(anywhere, 6) << "rows " << a << ", " << b;
            mostAnywhere = std::max(mostAnywhere, anywhere);
        }
    EXPECT_EQ(most, 6);
    EXPECT_EQ(mostAnywhere, 6);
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
