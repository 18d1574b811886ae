// Flights of a shot fired from the ship's start position, for each heading index, and the two
// ballistics formulas that go with them.
#pragma once

#include <array>
#include <cstdint>

#include "ai/constants.h"
#include "screen/screen.h"

// One displayed shot position, in screen units, not wrapped (-64..1102 on both axes).
struct ShotEntry {
    int16_t x;
    int16_t y;
    friend bool operator==(const ShotEntry&, const ShotEntry&) = default;
};

using ShotRow = std::array<ShotEntry, kShotEntries>;
using ShotTableData = std::array<ShotRow, kShotRows>;

// Row j of the table is the flight of a shot fired in game direction 3 j mod 256 (256 to the
// turn); 171 is the inverse of 3 modulo 256, so direction a is row 171 a mod 256.
constexpr int shotRowDirection(int j) {
    return (3 * j) % 256;
}
constexpr int shotRowOfDirection(int a) {
    return (171 * a) % kShotRows;
}
static_assert(shotRowOfDirection(shotRowDirection(1)) == 1 && kShotRows == 256);

// The unit heading of a row as the game rounds it: 127 cos and 127 sin of its direction.
struct ShotHeading {
    int8_t cos127;
    int8_t sin127;
};
// ShotRowHeadings[j]: the heading of row j, for every row (also those without a flight).
extern const std::array<ShotHeading, kShotRows> ShotRowHeadings;

// ShotTable[j][k]: where a shot fired with heading index j is displayed k frames after its first
// displayed frame. Entries without a flight are (0, 0). No bounds check: callers keep j in
// 0..255 and k in 0..71.
extern const ShotTableData ShotTable;

// Estimated entry index at which a shot fired from `from` has come as far as `to`.
double shotFlightTime(const Position& from, const Position& to);

// Frames after which a point starting at p moving (vx, vy) eighths per frame is nearest to q.
// Negative when that moment lies in the past. For v = (0, 0) there is no such moment; the result
// is then 0, "not in the past", and callers check that case first anyway.
double closestApproachTime(const Position& p, int vx, int vy, const Position& q);
