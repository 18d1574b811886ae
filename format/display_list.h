// The display list as a frame datagram carries it: 512 little-endian 16-bit words. The server's
// writer, the viewer's renderer and the tests' reader take every number of the format from here.
// The player's decoder keeps a copy of its own (screen/display_list.h) on purpose; the cross
// tests (tests/cross) check that the two agree.
//
// Instructions, by the opcode in the top four bits of their first word:
//   0..9  long vector, two words: (opcode << 12) | (dy sign << 10) | |dy|, then
//         (brightness << 12) | (dx sign << 10) | |dx|; steps in screen units at factor 1
//   10    beam position, two words: 0xA000 | y, then (scale << 12) | x; screen units
//   11    halt
//   12    subroutine call: 0xC000 | address (format/shapes.h says what each address draws)
//   13    return; 14 jump; 15 short vector, one word (the server writes none of these three)
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

namespace fels {

namespace list {

inline constexpr int kDisplayListBytes = 1024;
inline constexpr int kDisplayListWords = kDisplayListBytes / 2;

// Word 0: a jump to 0x001 in even frames and to 0x201 in odd ones. A list that starts with
// neither draws nothing.
inline constexpr uint16_t kStartWordEven = 0xE001;
inline constexpr uint16_t kStartWordOdd = 0xE201;
inline constexpr uint16_t kHaltWord = 0xB000;

inline constexpr int kOpcodeShift = 12;
inline constexpr int kOpLastLongVector = 9;
inline constexpr int kOpBeam = 10;
inline constexpr int kOpHalt = 11;
inline constexpr int kOpCall = 12;
inline constexpr int kOpReturn = 13;
inline constexpr int kOpJump = 14;
inline constexpr int kOpShortVector = 15;

// Fields. Coordinates and step sizes are 10 bits of screen units; a step's sign is bit 10.
inline constexpr uint16_t kCoordMask = 0x03FF;
inline constexpr uint16_t kStepSizeMask = 0x03FF;
inline constexpr uint16_t kStepSignBit = 0x0400;
inline constexpr uint16_t kAddressMask = 0x0FFF;
inline constexpr int kBrightnessShift = 12;  // second word of a long vector, 0..15
inline constexpr int kScaleShift = 12;       // second word of a beam position, 0..15
inline constexpr int kMaxCoordUnits = 1023;
inline constexpr int kMaxStepUnits = 1023;
inline constexpr int kMaxBrightness = 15;
inline constexpr int kMaxScale = 15;

// What the player recognises by its drawing: a shot is a beam position followed by a
// zero-length long vector of opcode 7 and full brightness; the ship's outline is long vectors of
// opcode 6 and brightness 12 (a first move to the nose may be dark). Nothing else is drawn so.
inline constexpr int kShotOpcode = 7;
inline constexpr int kShotBrightness = 15;
inline constexpr int kShipOpcode = 6;
inline constexpr int kShipBrightness = 12;

// The scales the server draws with: full size, a half and a quarter.
inline constexpr int kScaleFull = 0;
inline constexpr int kScaleHalf = 15;
inline constexpr int kScaleQuarter = 14;

// Drawing factor of a beam position's scale: 0 is 1, 15 is 1/2, 14 is 1/4. The server draws with
// no other scale; for completeness any other s in 1..13 is 2^(s-16).
inline double scaleFactor(int scale) {
    return scale == kScaleFull ? 1.0 : std::ldexp(1.0, scale - 16);
}

inline uint16_t wordAt(std::span<const uint8_t, kDisplayListBytes> list, int i) {
    return static_cast<uint16_t>(list[2 * i] | (list[2 * i + 1] << 8));
}

constexpr int opcodeOf(uint16_t word) {
    return word >> kOpcodeShift;
}

// A long vector's step (either word): 10 bits of size, the sign in bit 10.
constexpr int signedStep(uint16_t word) {
    const int size = word & kStepSizeMask;
    return (word & kStepSignBit) ? -size : size;
}

}  // namespace list

using DisplayList = std::array<uint8_t, list::kDisplayListBytes>;

}  // namespace fels
