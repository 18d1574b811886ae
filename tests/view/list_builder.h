// Builds display lists word by word for the viewer's tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "view/render.h"

namespace fels::view::testing {

// Words are stored low byte first and words never written stay 0. There is no check for room, so a
// test must stay within the size of DisplayList.
class ListBuilder {
  public:
    explicit ListBuilder(uint16_t start = 0xE001) { word(start); }

    ListBuilder& word(uint16_t w) {
        bytes_[2 * n_] = static_cast<uint8_t>(w & 0xFF);
        bytes_[2 * n_ + 1] = static_cast<uint8_t>(w >> 8);
        ++n_;
        return *this;
    }
    // beam(524, 524, 1) gives 0xA20C, 0x120C: y comes first, x shares its word with the scale.
    ListBuilder& beam(int x, int y, int scale = 0) {
        word(static_cast<uint16_t>(0xA000 | y));
        return word(static_cast<uint16_t>((scale << 12) | x));
    }
    // Deltas are sign and magnitude, not two's complement: vec(-5, 3, 7) gives 0x6003, 0x7405.
    // Magnitudes must stay below 0x400, the sign bit.
    ListBuilder& vec(int dx, int dy, int brightness, int opcode = 6) {
        word(static_cast<uint16_t>((opcode << 12) | (dy < 0 ? 0x400 : 0) | std::abs(dy)));
        return word(
            static_cast<uint16_t>((brightness << 12) | (dx < 0 ? 0x400 : 0) | std::abs(dx)));
    }
    ListBuilder& call(uint16_t address) { return word(static_cast<uint16_t>(0xC000 | address)); }
    ListBuilder& halt() { return word(0xB000); }
    int words() const { return n_; }

    ListBytes bytes() const { return bytes_; }

  private:
    DisplayList bytes_{};
    int n_ = 0;
};

}  // namespace fels::view::testing
