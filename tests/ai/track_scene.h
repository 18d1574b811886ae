// A deterministic scene for tracking tests and benchmarks: rocks drifting at constant velocity
// across the wrapping playfield, the ship at its start position, and own shots flown along shot
// table rows.
#pragma once

#include <cstdint>
#include <vector>

#include "ai/ai.h"

namespace scene {

// Division and remainder rounding toward minus infinity.
inline int floorDiv(int a, int b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}
inline int floorMod(int a, int b) {
    return a - b * floorDiv(a, b);
}

// Number of leading entries of shot table row `row` that hold a flight; no flight entry is (0, 0).
inline int flightLength(int row) {
    int k = 0;
    while (k < kShotEntries && !(ShotTable[row][k] == ShotEntry{0, 0})) ++k;
    return k;
}

// Position and velocity in eighths of a screen unit (per frame); drawn at frame f at
// (x8 + f vx8, y8 + f vy8) / 8, wrapped onto the playfield.
struct Rock {
    int x8, y8, vx8, vy8;
    int type, scale;
};

// A shot fired with heading index `row`: entry k of the row is shown at frame counter
// shownFrame + k, for every entry that holds a flight.
struct Shot {
    int row;
    int shownFrame;
};

struct Scene {
    std::vector<Rock> rocks;
    std::vector<Shot> shots;
    bool shipPresent = true;
    bool saucerPresent = false;
    Rock saucer{};  // type and scale unused; saucerScale is 15

    // Where rock r is at frame f, not wrapped: consecutive frames give a continuous path.
    static Position unwrappedAt(const Rock& r, int f) {
        return Position{floorDiv(r.x8 + f * r.vx8, 8), floorDiv(r.y8 + f * r.vy8, 8)};
    }
    static Position onField(Position p) {
        return Position{floorMod(p.x, kFieldXUnits),
                        kFieldYMinUnits + floorMod(p.y - kFieldYMinUnits, kFieldYUnits)};
    }

    // The objects shown at frame counter f, in list order. Shots beyond the frame's capacity
    // are left out.
    void render(int f, GameStatus& gs) const {
        gs.shipPresent = shipPresent;
        gs.shipX = kShipStart.x;
        gs.shipY = kShipStart.y;
        gs.saucerPresent = saucerPresent;
        if (saucerPresent) {
            const Position p = onField(unwrappedAt(saucer, f));
            gs.saucerX = p.x;
            gs.saucerY = p.y;
            gs.saucerScale = 15;
        }
        gs.rockCount = 0;
        for (const Rock& r : rocks) {
            const Position p = onField(unwrappedAt(r, f));
            gs.rocks[gs.rockCount++] = RockInfo{p.x, p.y, r.type, r.scale};
        }
        gs.shotCount = 0;
        for (const Shot& s : shots) {
            const int k = f - s.shownFrame;
            if (k < 0 || k >= flightLength(s.row) || gs.shotCount == GameStatus::kMaxShots)
                continue;
            Position p{ShotTable[s.row][k].x, ShotTable[s.row][k].y};
            wrapPos(p);
            gs.shots[gs.shotCount++] = p;
        }
    }
};

// A busy screen for `frames` frames: `rockCount` rocks of all sizes and outlines drifting at up
// to 2 units a frame, a saucer crossing, and own shots with full flights fired every
// 72 / shotsOnScreen frames, so that from frame 72 on `shotsOnScreen` of them are on screen.
// The layout is a pure function of `seed`.
inline Scene busyScene(int rockCount, int shotsOnScreen, int frames, uint32_t seed) {
    uint32_t state = seed;
    auto next = [&state](int n) {
        state = state * 1664525u + 1013904223u;  // LCG; the high bits are the better ones
        return static_cast<int>((state >> 8) % static_cast<uint32_t>(n));
    };
    constexpr int kScales[] = {0, 15, 14};
    Scene sc;
    for (int i = 0; i < rockCount; ++i) {
        sc.rocks.push_back(Rock{next(kFieldXUnits * 8), (kFieldYMinUnits + next(kFieldYUnits)) * 8,
                                next(33) - 16, next(33) - 16, 1 + next(4), kScales[next(3)]});
    }
    sc.saucerPresent = true;
    sc.saucer = Rock{0, 400 * 8, 10, 3, 0, 0};
    if (shotsOnScreen > 0) {
        const int interval = kShotEntries / shotsOnScreen;
        for (int f = 1; f < frames; f += interval) {
            int row = next(kShotRows);
            while (flightLength(row) < kShotEntries) row = (row + 1) % kShotRows;
            sc.shots.push_back(Shot{row, f});
        }
    }
    return sc;
}

}  // namespace scene
