// The bits of the keys byte a player sends: the game reads fire and the two turns, the match
// runner starts from the idle byte, the built-in player spins and fires with them.
#pragma once

#include <cstdint>

namespace fels {

inline constexpr uint8_t kIdleKeys = 0x40;  // no button held; set in every keys byte
inline constexpr uint8_t kKeyLeft = 0x10;
inline constexpr uint8_t kKeyRight = 0x08;
inline constexpr uint8_t kKeyFire = 0x02;

}  // namespace fels
