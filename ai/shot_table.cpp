#include "ai/shot_table.h"

#include <cmath>

double shotFlightTime(const Position& from, const Position& to) {
    // A shot displayed for k frames lies about 95 + 64 (k + 1) eighths from the ship's centre.
    const int dx = 8 * (to.x - from.x);
    const int dy = 8 * (to.y - from.y);
    const double d = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
    return (d - 95 - 64) * 0.015625 + 0.75;
}

double closestApproachTime(const Position& p, int vx, int vy, const Position& q) {
    const int dx = q.x - p.x;
    const int dy = q.y - p.y;
    const int num = dx * vx + dy * vy;
    const int den = vx * vx + vy * vy;
    if (den == 0) return 0.0;  // no such time; callers take it as "not in the past"
    return 8.0 * num / den;
}
