// The planner's straightforward search, kept beside the tests as the reference that the player's
// faster search must agree with on every field of every Plan.
#pragma once

#include "ai.h"

// Tries every frame offset, every row within reach and every entry of the flight window, in that
// order, and keeps the first candidate of lowest cost. Same contract as AIControl::planShotTab.
Plan referencePlanShotTab(const Position& ship, unsigned char heading, const Target& target,
                          int maxTurn);
