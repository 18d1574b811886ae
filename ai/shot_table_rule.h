// The rule that generates the shot table, evaluated by the compiler. Included where constant
// data is derived from the table at compile time; everything else reads ShotTable.
#pragma once

#include "ai/shot_table.h"

namespace shot_rule {

// Taylor series, good to about 1e-15 on [-pi, pi]: enough that the table can be built at compile
// time (no table value lies within 0.001 of a rounding boundary).
constexpr double sinSeries(double x) {
    double term = x;
    double sum = x;
    for (int n = 1; n < 30; ++n) {
        term *= -x * x / ((2.0 * n) * (2.0 * n + 1.0));
        sum += term;
    }
    return sum;
}

// 127 * sin(2 pi a / 256) rounded to the nearest integer, for a in 0..255.
constexpr int roundedSin127(int a) {
    double angle = 2.0 * kPi * a / 256.0;
    if (angle > kPi) angle -= 2.0 * kPi;
    double v = 127.0 * sinSeries(angle);
    return v >= 0 ? static_cast<int>(v + 0.5) : -static_cast<int>(-v + 0.5);
}
constexpr int roundedCos127(int a) {
    return roundedSin127((a + 64) % 256);
}

// Arithmetic shift right: division rounding toward minus infinity.
constexpr int floorShift(int v, int bits) {
    return v >= 0 ? v >> bits : -((-v + (1 << bits) - 1) >> bits);
}

// Rows without any flight, and rows whose flight stops early: (row, first entry without a path).
constexpr int kEmptyRows[] = {40,  43,  44,  45,  65,  66,  83,  88,  107, 108, 126,
                              127, 147, 148, 149, 171, 190, 195, 213, 238, 253};
constexpr int kCutRows[][2] = {{21, 42},  {84, 46},  {104, 14}, {109, 32}, {152, 21},
                               {191, 28}, {206, 71}, {210, 20}, {235, 42}};

constexpr int pathLength(int row) {
    for (int r : kEmptyRows)
        if (r == row) return 0;
    for (const auto& c : kCutRows)
        if (c[0] == row) return c[1];
    return kShotEntries;
}

constexpr ShotTableData makeShotTable() {
    ShotTableData table{};
    constexpr int startEighths = 8 * kShipStart.x;
    static_assert(kShipStart.x == kShipStart.y);
    for (int j = 0; j < kShotRows; ++j) {
        const int a = shotRowDirection(j);
        const int vx = floorShift(roundedCos127(a), 1);
        const int vy = floorShift(roundedSin127(a), 1);
        const int len = pathLength(j);
        for (int k = 0; k < len; ++k) {
            const int x8 = startEighths + floorShift(vx, 1) + (k + 2) * vx;
            const int y8 = startEighths + floorShift(vy, 1) + (k + 2) * vy;
            table[j][k] = ShotEntry{static_cast<int16_t>(floorShift(x8, 3)),
                                    static_cast<int16_t>(floorShift(y8, 3))};
        }
    }
    return table;
}

}  // namespace shot_rule
