// The player's built-in numbers, in one place. Units are in the names: Units are screen units,
// Eighths are eighths of a screen unit, Frames are game frames.
#pragma once

#include <cstdint>

#include "screen/screen.h"

// The ship never moves from where it starts; the shot table holds flights from here.
inline constexpr Position kShipStart{524, 524};

// Playfield: x 0..1023 wraps by 1024, y 128..895 wraps by 768.
inline constexpr int32_t kFieldXUnits = 1024;
inline constexpr int32_t kFieldYUnits = 768;
inline constexpr int32_t kFieldYMinUnits = 128;
inline constexpr int32_t kFieldYMaxUnits = 895;
// A jump between two entries larger than this counts as a wrap in Push. The y limit is a third
// of the period, not a half.
inline constexpr int32_t kUnwrapXUnits = 512;
inline constexpr int32_t kUnwrapYUnits = 256;
// Largest jump that Push leaves between two entries on either axis: what one period's shift
// leaves of a jump within a period. Larger jumps (after a run of predicted entries) take more
// periods, so that the path stays continuous and velocities stay below 8 × this.
inline constexpr int32_t kUnwrappedJumpUnits = 512;

// History length limits.
inline constexpr int kHistCapacity = 75;
inline constexpr int kSaucerHistLen = 10;

// ---- Track association ------------------------------------------------------------------------

// An object of the new frame continues an old track only closer than this (squared screen units)
// to where the track was predicted: 50 units for rocks and young shot tracks; 10 units for shot
// tracks of kShotSettledEntries entries or more, whose prediction is good by then.
inline constexpr int kRockMatchSqUnits = 2500;
inline constexpr int kYoungShotMatchSqUnits = 2500;
inline constexpr int kSettledShotMatchSqUnits = 100;
inline constexpr int kShotSettledEntries = 10;

// Hit radius of a rock by its drawing scale (0 large, 15 medium, 14 small), in screen units.
struct RockScaleRadius {
    int8_t scale;
    int8_t radiusUnits;
};
inline constexpr RockScaleRadius kRockRadii[] = {{0, 31}, {15, 15}, {14, 7}};
// Hit radius of the saucer: the large one is drawn at scale 15.
inline constexpr int kLargeSaucerScale = 15;
inline constexpr int8_t kLargeSaucerRadiusUnits = 12;
inline constexpr int8_t kSmallSaucerRadiusUnits = 8;

// A shot track is classified once it holds this many entries (before the frame's position).
inline constexpr int kShotClassifyEntries = 10;
// An own shot's straight path passed under 40 units from the ship (squared distance at most
// 1599) less than 80 frames ago.
inline constexpr int kOwnShotPassSqUnits = 1599;
inline constexpr double kOwnShotPassFrames = 80.0;
// The fire frame of an own shot is estimated while its track holds 6 to 24 entries; the last
// estimate is kept from then on.
inline constexpr int kFireEstimateMinEntries = 6;
inline constexpr int kFireEstimateMaxEntries = 24;

// Shot table shape.
inline constexpr int kShotRows = 256;
inline constexpr int kShotEntries = 72;

inline constexpr double kPi = 3.14159265358979323846;

// ---- Control step -------------------------------------------------------------------------------
// Grouped by the stage of AIControl::step that reads them.

// The step stamp runs this many frames ahead of the frame counter: a shot fired in a step is first
// displayed two frames later, so an own shot's estimated fire frame is the stamp of its step.
inline constexpr int32_t kStampAheadFrames = 2;
// rememberHeading and calibrateHeading: ring of past heading indices, one slot per stamp; a
// matched shot is at most 72 frames old.
inline constexpr int kHeadingHistLen = 100;
// calibrateHeading: an own shot is compared with the shot table rows once it has this many recorded
// positions: no two rows agree in more than their first six entries.
inline constexpr int kCalibMinEntries = 10;
// Of those, at least this many must have been seen, not predicted for lost frames: no two rows
// that hold paths have the same position at more than six entry indexes, so seven seen positions
// can match one row only.
inline constexpr int kCalibMinSeenEntries = 7;
// fireAtRocksInSight and planForCheapestRock: a rock that was fired at or chosen is left alone
// until this many stamps have passed, and the keys delay more.
inline constexpr int32_t kAimHoldoffStamps = 70;
// chooseNewPlan: maxTurn for a search without a bound; anything of kPlanTurnLimit or more means the
// same.
inline constexpr int kPlanMaxTurn = 99;

// planKeysDelay: the keys delay planned for is the median latency (keys datagrams the server's echo
// lags) of this many recent steps: an odd count, so that the median is one of them.
inline constexpr int kLatencyWindowSteps = 31;
// The largest keys delay planned for, in frames; longer latencies count as this. Calibration
// reads the heading ring that many stamps before a shot's fire frame, and a matched shot is at
// most kShotEntries frames old, so ring slots stay those of their own stamps with two to spare.
inline constexpr int kMaxKeysDelayFrames = 24;
static_assert(kShotEntries + kStampAheadFrames + kMaxKeysDelayFrames + 2 <= kHeadingHistLen);

// ---- The lag the echo does not show ------------------------------------------------------------

// The largest hidden keys lag estimated, in frames; the sum with the echo's delay is still capped
// at kMaxKeysDelayFrames.
inline constexpr int kMaxHiddenLagFrames = 16;
// Ring of the keys of past steps, one slot per stamp: a shot is matched at most kShotEntries
// frames after it was first shown, which is up to kMaxKeysDelayFrames + kMaxHiddenLagFrames
// stamps after the press that fired it, plus the two stamps of the display's lead.
inline constexpr int kLagRingStamps = 128;
static_assert(kShotEntries + kStampAheadFrames + kMaxKeysDelayFrames + kMaxHiddenLagFrames <
              kLagRingStamps);
// The presses that one shot can have come from, at most: a press needs a released step before
// it, so no more than half of the stamps searched.
inline constexpr int kLagCandidates = (kMaxKeysDelayFrames + kMaxHiddenLagFrames + 2) / 2 + 1;
// The latest matched own shots of one ship's life that a lag must explain together: enough
// that a run of presses at one heading and a press at another tell the lags apart.
inline constexpr int kLagFitShots = 6;
// The lag planned for is the median of this many recent unambiguous fits (an odd count): a run
// of up to four odd ones moves nothing, five alike move it.
inline constexpr int kLagSamples = 9;

// chooseNewPlan: the drawing scales of the rock sizes, and the firing phase given to each target
// kind, in steps.
// Presses fall on the odd counts: 7 gives four presses, 5 three, 1 one.
inline constexpr int8_t kLargeRockScale = 0;
inline constexpr int8_t kMediumRockScale = 15;
inline constexpr int32_t kSaucerFireFrames = 1;
inline constexpr int32_t kLargeRockFireFrames = 7;
inline constexpr int32_t kMediumRockFireFrames = 5;
inline constexpr int32_t kSmallRockFireFrames = 1;

// ---- Shot planning and hit tests ----------------------------------------------------------------

// The planner turns at most this many heading steps either way.
inline constexpr int kPlanTurnLimit = 50;
// Target positions predicted, one per frame, from 2 frames ahead on.
inline constexpr int kPlanOffsets = 70;
// Entries tried around the flight estimate: estimate - 10 up to, not including, estimate + 10.
inline constexpr int kPlanEntryWindow = 10;
// shotHits counts a hit within sqrt(0.95) of the radius.
inline constexpr double kShotHitShare = 0.95;
// A target closer than this to the ship has reached it already.
inline constexpr int kCollisionNearUnits = 48;
// Added to the radius for the ship's own size: reach^2 = 2 (r + 12)^2.
inline constexpr int kCollisionMarginUnits = 12;
// framesToCollision looks this many frames ahead; the value itself means "not within reach".
inline constexpr int kNoCollisionFrames = 200;
