// The compact form in which the player's mind travels to the page: the shot table once, then one
// record per match frame. mind.js holds the same decoder in JavaScript; MindDecoder is the C++
// one, for tests.
//
// Numbers are base-128 varints, signed ones zigzag-coded (0, -1, 1, -2 ... as 0, 1, 2, 3 ...),
// as in view/encode.h. A frame's tracks are sent against the tracks they continue: a position as
// its difference from where the old track's velocity takes it, a velocity as its change, and
// what a continued track copies (radius, scale) not at all. A frame the player never saw is one
// zero byte: its state is the one of the frame before, with `seen` false.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mind/observe.h"

namespace fels::mind {

inline constexpr uint8_t kStreamVersion = 2;

// The record of a frame, against the frames before it; the encoder and the decoder each keep one.
class MindContext {
  public:
    // What a record is coded against: the frame before, and what each slot last held.
    MindFrame previous;
    std::array<int32_t, GameStatus::kMaxRocks> slotAim{};  // lastAimFrame a slot held last
};

class MindEncoder {
  public:
    // Appends the stream's head: the version and the shot table, with each row's direction.
    void head(std::string& out) const;
    // Appends the record of one match frame.
    void frame(const MindFrame& m, std::string& out);

  private:
    MindContext context_;
    std::vector<char> scratch_;  // one record's bytes before they join the stream
};

class MindDecoder {
  public:
    // Reads the head from the front of `in`. False when it is not a head of this version.
    bool head(std::span<const uint8_t>& in, std::vector<std::array<int16_t, 2>>& table,
              std::vector<std::array<int16_t, 2>>& directions);
    // Reads the next frame record from the front of `in`. False at malformed data.
    bool frame(std::span<const uint8_t>& in, MindFrame& out);

  private:
    MindContext context_;
};

}  // namespace fels::mind
