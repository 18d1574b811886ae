// Writes one frame's display list from the game state.
//
// Layout: word 0 is the start word (0xE001 in even frames, 0xE201 in odd ones), then the score,
// the reserve ships, the rocks, the saucer, all shots (the ship's, then the saucer's), the ship,
// debris and a halt; the words after the halt are zero. When everything does not fit in the 512
// words, debris is left out first (the oldest pieces first), then the score.
#pragma once

#include <cstdint>

#include "server/game/game.h"
#include "server/game/game_state.h"

namespace fels {

inline constexpr int kDisplayListWords = kDisplayListBytes / 2;
inline constexpr uint16_t kStartWordEven = 0xE001;
inline constexpr uint16_t kStartWordOdd = 0xE201;
inline constexpr uint16_t kHaltWord = 0xB000;
// A shot is a zero-length long vector of this opcode and brightness 15.
inline constexpr int kShotOpcode = 7;
inline constexpr int kShotBrightness = 15;
// The ship's outline vectors use this opcode; nothing else does.
inline constexpr int kShipOpcode = 6;

// Where the score (bottom left of its first digit) and the row of reserve-ship icons are
// drawn, in screen units: above the playfield, which ends at y 895.
inline constexpr int kScoreXUnits = 64;
inline constexpr int kScoreYUnits = 944;
inline constexpr int kReserveXUnits = 64;
inline constexpr int kReserveYUnits = 908;
// More reserve ships than this are still counted but not all drawn.
inline constexpr int kMaxReserveIcons = 10;

void writeDisplayList(const GameState& state, uint32_t frame, DisplayList& out);

}  // namespace fels
