// The display-list format as the decoder reads it: word layout, opcodes and the addresses of
// the drawing subroutines that name objects. Every number of the format lives here.
#pragma once

#include <cstdint>

inline constexpr int kDisplayListWords = 512;  // 16-bit words, low byte first

// Word 0 of a frame worth decoding: a jump to address 0x001 or to 0x201.
inline constexpr uint16_t kStartWordLow = 0xE001;
inline constexpr uint16_t kStartWordHigh = 0xE201;

// Opcode: the top four bits of a word. 0..9 are long vectors (two words).
inline constexpr int kOpcodeShift = 12;
inline constexpr int kOpLastLongVector = 9;
inline constexpr int kOpBeamPosition = 10;  // two words
inline constexpr int kOpHalt = 11;
inline constexpr int kOpCall = 12;
inline constexpr int kOpReturn = 13;
inline constexpr int kOpJump = 14;
inline constexpr int kOpShortVector = 15;

// Fields. Coordinates and step sizes are 10 bits in screen units; the sign of a step (bit 10)
// does not matter to the decoder, which only asks whether a step is zero.
inline constexpr uint16_t kCoordMask = 0x03FF;
inline constexpr uint16_t kStepSizeMask = 0x03FF;
inline constexpr uint16_t kStepSignBit = 0x0400;
inline constexpr uint16_t kAddressMask = 0x0FFF;
inline constexpr int kBrightnessShift = 12;  // second word of a long vector, 0..15
inline constexpr int kScaleShift = 12;       // second word of a beam position, 0..15

// Subroutine addresses that draw objects.
inline constexpr uint16_t kRockType1Address = 0x8F3;
inline constexpr uint16_t kRockType2Address = 0x8FF;
inline constexpr uint16_t kRockType3Address = 0x90D;
inline constexpr uint16_t kRockType4Address = 0x91A;
inline constexpr uint16_t kSaucerAddress = 0x929;

// A shot is a dot: a long vector with both step sizes 0 at full brightness.
inline constexpr int kShotBrightness = 15;
// The ship's outline starts with long vectors of this opcode and brightness.
inline constexpr int kShipOpcode = 6;
inline constexpr int kShipBrightness = 12;
