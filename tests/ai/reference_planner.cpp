#include "tests/ai/reference_planner.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace {

// Of d, d + 256 and d - 256 the one of smallest magnitude; the first wins on equal magnitude.
int shortestTurn(int d) {
    int best = d;
    if (std::abs(d + kShotRows) < std::abs(best)) best = d + kShotRows;
    if (std::abs(d - kShotRows) < std::abs(best)) best = d - kShotRows;
    return best;
}

}  // namespace

Plan referencePlanShotTab(const Position& ship, unsigned char heading, const Target& target,
                          int maxTurn, int delayFrames) {
    // The shot table holds flights from the start position only.
    assert(ship.x == 524);
    assert(ship.y == 524);

    Plan result;
    result.valid = false;
    int32_t bestCost = 0;
    const int m = std::min(maxTurn, kPlanTurnLimit);
    const Position& p0 = target.path.Pos(0);
    const int32_t vx = target.path.vx;
    const int32_t vy = target.path.vy;
    const int r = target.radius;

    for (int i = 0; i < kPlanOffsets; ++i) {
        // The whole sum is divided at once, unlike Predict, which truncates the displacement.
        // Keys that act late meet the target that many frames later.
        const int n = i + 2 + delayFrames;
        Position p{(8 * p0.x + vx * n) / 8, (8 * p0.y + vy * n) / 8};
        wrapPos(p);
        const int e = static_cast<int>(shotFlightTime(ship, p));
        const int kLow = std::max(e - kPlanEntryWindow, 0);
        const int kHigh = std::min(e + kPlanEntryWindow, kShotEntries);
        for (int j = heading - m; j <= heading + m; ++j) {
            int row = j;
            if (row < 0) row += kShotRows;
            if (row > kShotRows - 1) row -= kShotRows;
            for (int k = kLow; k < kHigh; ++k) {
                const ShotEntry& entry = ShotTable[row][k];
                const int dx = p.x - entry.x;
                const int dy = p.y - entry.y;
                // dx^2 + dy^2 < 0.75 r^2, in integers.
                if (!(std::abs(dx) < r && std::abs(dy) < r && 4 * (dx * dx + dy * dy) < 3 * r * r))
                    continue;
                const int turn = shortestTurn(row - heading);
                const int wait = i - k - std::abs(turn) - 2;
                if (wait < 0) continue;
                const int cost = k / 2 + std::abs(turn) + wait;
                if (!result.valid || cost < bestCost) {
                    result.turn = turn;
                    result.waitFrames = wait;
                    result.flightFrames = k;
                    result.fireFrames = 1;
                    result.valid = true;
                    bestCost = cost;
                }
            }
        }
    }
    return result;
}

bool referenceShotHits(unsigned char heading, const Target& target, int delayFrames) {
    const int r = target.radius;
    const double limit = kShotHitShare * (r * r);
    const ShotRow& row = ShotTable[heading];
    for (int k = 0; k < kShotEntries; ++k) {
        // Entry k is displayed k + 2 frames after the step that presses fire, and later by the
        // keys delay.
        const Position p = target.path.Predict(k + 2 + delayFrames);
        const int dx = row[k].x - p.x;
        const int dy = row[k].y - p.y;
        if (limit > dx * dx + dy * dy) return true;
    }
    return false;
}

int referenceFramesToCollision(const Target& target, const Position& ship) {
    const Position& p0 = target.path.Pos(0);
    const int dx0 = ship.x - p0.x;
    const int dy0 = ship.y - p0.y;
    if (dx0 * dx0 + dy0 * dy0 < kCollisionNearUnits * kCollisionNearUnits) return 0;
    const int r = target.radius;
    const int reach = (2 * r + 2 * kCollisionMarginUnits) * (r + kCollisionMarginUnits);
    for (int i = 0; i < kNoCollisionFrames; ++i) {
        // The whole sum is truncated, not the offset alone as in Predict.
        const int px = static_cast<int>(p0.x + (i * target.path.vx) * 0.125);
        const int py = static_cast<int>(p0.y + (i * target.path.vy) * 0.125);
        const int dx = ship.x - px;
        const int dy = ship.y - py;
        if (reach > dx * dx + dy * dy) return i;
    }
    return kNoCollisionFrames;
}

int referenceShotTableRow(const PositionHist& shot) {
    const int n = shot.histlen;
    if (n > kShotEntries) return -1;
    int seen = 0;
    for (int i = 0; i < n; ++i) seen += shot.Seen(i);
    if (seen < kCalibMinSeenEntries) return -1;
    for (int j = 0; j < kShotRows; ++j) {
        const ShotRow& row = ShotTable[j];
        bool holds = true;
        for (int k = 0; k < n && holds; ++k) {
            const int idx = n - 1 - k;
            if (!shot.Seen(idx)) continue;
            // An entry without a path reads (0, 0), and no entry with a path does.
            const bool path = !(row[k] == ShotEntry{0, 0});
            holds = path && row[k].x == shot.Pos(idx).x && row[k].y == shot.Pos(idx).y;
        }
        if (holds) return j;
    }
    return -1;
}

AIControl::Searches referencePlannerOnly() {
    static AIControl player;
    return AIControl::Searches{referencePlanShotTab,
                               [](unsigned char heading, const Target& target, int delay) {
                                   return player.shotHits(heading, target, delay);
                               },
                               [](const Target& target, const Position& ship) {
                                   return player.framesToCollision(target, ship);
                               }};
}
