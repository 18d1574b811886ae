// The game's numbers, in one place. Units are in the names: Eighths are eighths of a screen unit,
// Units are screen units, Frames are game frames, Directions are 1/256 of a turn.
#pragma once

#include <cstdint>

#include "format/display_list.h"
#include "server/game/game_state.h"

namespace fels::rules {

// Playfield in eighths: x8 0..8191, y8 1024..7167 (screen x 0..1023, y 128..895).
inline constexpr int32_t kFieldWidthEighths = 8192;
inline constexpr int32_t kFieldHeightEighths = 6144;
inline constexpr int32_t kFieldYMinEighths = 1024;
inline constexpr int32_t kFieldYMaxEighths = kFieldYMinEighths + kFieldHeightEighths - 1;

// The ship never moves.
inline constexpr int32_t kShipUnits = 524;  // both axes
inline constexpr int32_t kShipEighths = 8 * kShipUnits;
inline constexpr uint8_t kShipStartDirection = 64;
inline constexpr int kTurnDirections = 3;
inline constexpr int kStartShips = 3;
inline constexpr int kMaxShipShots = 4;
// Frames a ship's shot exists: the hidden frame it is created in, then 72 shown.
inline constexpr int kShipShotLifeFrames = 73;
inline constexpr int kSaucerShotLifeFrames = 72;
inline constexpr int kMaxSaucerShots = 2;

// Collision radii.
inline constexpr int kShipRadiusUnits = 12;
inline constexpr int kLargeRockRadiusUnits = 32;
inline constexpr int kMediumRockRadiusUnits = 16;
inline constexpr int kSmallRockRadiusUnits = 8;
inline constexpr int kLargeSaucerRadiusUnits = 16;
inline constexpr int kSmallSaucerRadiusUnits = 8;
// A saucer shot destroys the ship when closer than this.
inline constexpr int kSaucerShotHitUnits = 12;

// Points.
inline constexpr int kLargeRockPoints = 20;
inline constexpr int kMediumRockPoints = 50;
inline constexpr int kSmallRockPoints = 100;
inline constexpr int kLargeSaucerPoints = 200;
inline constexpr int kSmallSaucerPoints = 1000;
inline constexpr int kBonusShipPoints = 10000;

// Rocks.
inline constexpr int kMaxRocks = 27;
inline constexpr int kMaxWaveRocks = 11;
inline constexpr int kWaveDelayFrames = 120;
inline constexpr int kWaveRockMinDistanceUnits = 200;
inline constexpr int kLargeRockMinSpeedEighths = 4;
inline constexpr int kLargeRockMaxSpeedEighths = 12;
inline constexpr int kMediumRockMinSpeedEighths = 6;
inline constexpr int kMediumRockMaxSpeedEighths = 18;
inline constexpr int kSmallRockMinSpeedEighths = 8;
inline constexpr int kSmallRockMaxSpeedEighths = 24;

// Saucer.
inline constexpr int kSaucerMinDelayFrames = 400;
inline constexpr int kSaucerMaxDelayFrames = 900;
inline constexpr int32_t kSaucerSpeedEighths = 16;
inline constexpr int kSaucerMinTurnFrames = 64;
inline constexpr int kSaucerMaxTurnFrames = 128;
inline constexpr int kSaucerMinFireFrames = 40;
inline constexpr int kSaucerMaxFireFrames = 60;
inline constexpr double kSmallSaucerChanceLow = 0.2;
inline constexpr double kSmallSaucerChanceHigh = 0.5;
inline constexpr int64_t kSmallSaucerScore = 10000;  // from this score on the high chance
inline constexpr int kSmallSaucerAimErrorDirections = 8;

// Ship's return and new games.
inline constexpr int kRespawnMinFrames = 120;
inline constexpr int kRespawnClearUnits = 120;
inline constexpr int kNewGameDelayFrames = 120;

inline constexpr int kDebrisFrames = 30;

// The display scale each size is drawn at.
inline constexpr int kScaleLarge = list::kScaleFull;     // large rock, ship
inline constexpr int kScaleMedium = list::kScaleHalf;    // medium rock, large saucer
inline constexpr int kScaleSmall = list::kScaleQuarter;  // small rock, small saucer

// By RockSize: Large, Medium, Small.
inline constexpr int kRockScales[] = {kScaleLarge, kScaleMedium, kScaleSmall};
constexpr int scaleOf(RockSize size) {
    return kRockScales[static_cast<int>(size)];
}
constexpr int scaleOf(SaucerSize size) {
    return size == SaucerSize::Large ? kScaleMedium : kScaleSmall;
}

// round(127 cos(2 pi d / 256)) and round(127 sin(2 pi d / 256)).
int cos127(uint8_t direction);
int sin127(uint8_t direction);

struct Velocity {
    int32_t x = 0;
    int32_t y = 0;
};

// A shot's velocity in direction d, in eighths per frame: (floor(C/2), floor(S/2)).
Velocity shotVelocity(uint8_t direction);

// The direction (0..255) whose (C, S) points most nearly along (dx, dy); 0 for (0, 0). Integer
// only, so every platform aims alike; the lowest direction wins a tie.
uint8_t directionTowards(int32_t dx, int32_t dy);

}  // namespace fels::rules
