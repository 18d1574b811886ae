// Writes one frame's display list from the game state.
//
// Layout: word 0 is the start word (0xE001 in even frames, 0xE201 in odd ones), then the score,
// the reserve ships, the rocks, the saucer, all shots (the ship's, then the saucer's), the ship,
// debris and a halt; the words after the halt are zero. When everything does not fit in the 512
// words, debris is left out first (the oldest pieces first), then the score.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "format/display_list.h"
#include "format/shapes.h"
#include "server/game/game_state.h"

namespace fels {

// Where the score (bottom left of its first digit) and the row of reserve-ship icons are
// drawn, in screen units: above the playfield, which ends at y 895.
inline constexpr int kScoreXUnits = 64;
inline constexpr int kScoreYUnits = 944;
inline constexpr int kReserveXUnits = 64;
inline constexpr int kReserveYUnits = 908;
// More reserve ships than this are still counted but not all drawn.
inline constexpr int kMaxReserveIcons = 10;

// Writes into `out` (a display list's bytes, in place in a frame datagram or alone).
void writeDisplayList(const GameState& state, uint32_t frame,
                      std::span<uint8_t, list::kDisplayListBytes> out);

// The ship's outline in `direction` (256 units per turn, 64 = +y), drawn from (524, 524) at full
// size: a dark move to the nose, then four edges of list::kShipBrightness (nose, rear left,
// notch, rear right, nose), each a long vector of list::kShipOpcode.
inline constexpr int kShipOutlineStrokes = 5;
using ShipOutline = std::array<shapes::Stroke, kShipOutlineStrokes>;
ShipOutline shipOutline(uint8_t direction);

}  // namespace fels
