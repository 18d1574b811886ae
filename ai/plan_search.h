// The shot planner's search, apart from AIControl so that the planner keeps its checks of the
// ship's position in the member itself.
#pragma once

#include "ai/plan_types.h"

// The plan that AIControl::planShotTab returns for a ship at the start position (`ship`) and keys
// that act `delayFrames` frames late: of all candidates (frame offset i, turn, entry k) the one of
// lowest cost, and of equal cost the first in the order i, turn, k. Reads the target's newest
// position first, whatever maxTurn is.
Plan searchShotPlan(const Position& ship, unsigned char heading, const Target& target, int maxTurn,
                    int delayFrames);

// searchShotPlan's plan when it is valid and its turn steps plus wait come below `costBound`, as
// the control step compares plans; otherwise an invalid plan. It passes over the candidates that
// cost that much or more, so the smaller the bound, the less it searches.
Plan searchShotPlanBelow(const Position& ship, unsigned char heading, const Target& target,
                         int maxTurn, int delayFrames, int costBound);

// The planner's flight estimate trunc(shotFlightTime) for a prediction (dx, dy) screen units from
// the ship, in integers; kShotEntries + 10 (an empty entry window) and more are given as that.
int flightEntryEstimate(int dx, int dy);

// The direction of (dx, dy) in game direction units (256 to the turn, -128 to 128), within
// kDirectionToleranceDir of the exact angle wherever |dx| and |dy| are at most 700 and not both 0,
// which is where the planner asks.
inline constexpr double kDirectionToleranceDir = 1e-5;
double directionUnits(int dx, int dy);
