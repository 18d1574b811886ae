// The player's built-in numbers, in one place. Units are in the names: Units are screen units,
// Eighths are eighths of a screen unit, Frames are game frames.
#pragma once

#include <cstdint>

#include "screen.h"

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

// History length limits.
inline constexpr int kHistCapacity = 75;
inline constexpr int kSaucerHistLen = 10;

// Shot table shape.
inline constexpr int kShotRows = 256;
inline constexpr int kShotEntries = 72;
