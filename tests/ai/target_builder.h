// A target for the planner and the quick tests: one history entry at `p`, the velocity set
// directly (eighths per frame), and a hit radius in screen units.
#pragma once

#include "ai/ai.h"

inline Target targetAt(Position p, int vx, int vy, int radius) {
    Target t;
    t.path.Push(p, 0, kHistCapacity);
    t.path.vx = vx;
    t.path.vy = vy;
    t.radius = static_cast<int8_t>(radius);
    return t;
}
