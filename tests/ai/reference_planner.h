// The straightforward searches of the planner and the quick hit and collision tests, kept beside
// the tests as the references that the player's faster ones must agree with on every input.
#pragma once

#include "ai/ai.h"

// Tries every frame offset, every row within reach and every entry of the flight window, in that
// order, and keeps the first candidate of lowest cost. Same contract as AIControl::planShotTab,
// the keys delay `delayFrames` included.
Plan referencePlanShotTab(const Position& ship, unsigned char heading, const Target& target,
                          int maxTurn, int delayFrames = 0);

// Follows the row entry by entry; same contract as AIControl::shotHits.
bool referenceShotHits(unsigned char heading, const Target& target, int delayFrames = 0);
// Tries frame after frame; same contract as AIControl::framesToCollision.
int referenceFramesToCollision(const Target& target, const Position& ship);

// Tries the rows 0 to 255 in turn, comparing every seen position; same contract as shotTableRow.
int referenceShotTableRow(const PositionHist& shot);

// All three in place of the player's, for AIControl::process.
inline constexpr AIControl::Searches kReferenceSearches{referencePlanShotTab, referenceShotHits,
                                                        referenceFramesToCollision};
// The straightforward planner alone, with the player's quick tests.
AIControl::Searches referencePlannerOnly();
