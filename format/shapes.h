// The shape table: what every subroutine address of the display list draws. The server calls
// these addresses and the match viewer reads the same table to draw a recorded frame.
//
// Units: a stroke is a relative beam move in screen units at scale factor 1, y growing upward.
// A call draws its strokes from the current beam position, each scaled by the factor of the
// scale in force (list::scaleFactor in format/display_list.h). Brightness 0 is a dark move.
// Rocks, the saucer and debris are centred on the beam position and bring the beam back to it;
// digits and the reserve-ship icon start at the bottom left of their cell and end with a dark
// move to the next cell, so a row of calls after one beam position writes a line of text.
#pragma once

#include <cassert>
#include <cstdint>
#include <span>

namespace fels::shapes {

struct Stroke {
    int16_t dx = 0;
    int16_t dy = 0;
    uint8_t brightness = 0;  // 0..15; 0 moves the beam without drawing
};

// Addresses the player knows: the four rock outlines and the saucer.
inline constexpr uint16_t kRock1Address = 0x8F3;
inline constexpr uint16_t kRock2Address = 0x8FF;
inline constexpr uint16_t kRock3Address = 0x90D;
inline constexpr uint16_t kRock4Address = 0x91A;
inline constexpr uint16_t kSaucerAddress = 0x929;
// Addresses of our own: digit d at kDigit0Address + d, the reserve-ship icon, debris.
inline constexpr uint16_t kDigit0Address = 0xA00;
inline constexpr uint16_t kShipIconAddress = 0xA10;
inline constexpr uint16_t kDebrisAddress = 0xA20;

// Sizes of a character cell (digits and the ship icon), screen units at scale 0.
inline constexpr int kDigitWidthUnits = 16;
inline constexpr int kDigitHeightUnits = 24;
inline constexpr int kDigitAdvanceUnits = 24;
inline constexpr int kShipIconAdvanceUnits = 20;

// Outline 1..4 to its address.
inline constexpr uint16_t kRockAddresses[] = {kRock1Address, kRock2Address, kRock3Address,
                                              kRock4Address};
constexpr uint16_t rockAddress(int outline) {
    assert(outline >= 1 && outline <= 4);
    return kRockAddresses[outline - 1];
}
// Digit 0..9 to its address.
constexpr uint16_t digitAddress(int digit) {
    assert(digit >= 0 && digit <= 9);
    return static_cast<uint16_t>(kDigit0Address + digit);
}

// Every address that has a shape, in ascending order.
std::span<const uint16_t> addresses();
// The strokes behind `address`; empty for an address without a shape.
std::span<const Stroke> strokes(uint16_t address);

}  // namespace fels::shapes
