// Assembles display lists word by word for the decoder's tests and benchmarks.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "screen/display_list.h"
#include "screen/screen.h"

namespace list_builder {

using Words = std::vector<uint16_t>;

inline Words operator+(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline uint16_t op(int opcode) {
    return static_cast<uint16_t>(opcode << kOpcodeShift);
}

inline Words beam(int x, int y, int scale) {
    return {static_cast<uint16_t>(op(kOpBeamPosition) | y),
            static_cast<uint16_t>(scale << kScaleShift | x)};
}

inline uint16_t step(int size) {
    return static_cast<uint16_t>(size < 0 ? (kStepSignBit | -size) : size);
}

// A long vector; negative steps set the sign bit.
inline Words vec(int opcode, int dy, int dx, int brightness) {
    return {static_cast<uint16_t>(op(opcode) | step(dy)),
            static_cast<uint16_t>(brightness << kBrightnessShift | step(dx))};
}

inline Words call(uint16_t address) {
    return {static_cast<uint16_t>(op(kOpCall) | address)};
}

inline const Words kStart{kStartWordHigh};
inline const Words kHalt{op(kOpHalt)};
inline const Words kReturn{op(kOpReturn)};
inline const Words kJump{static_cast<uint16_t>(op(kOpJump) | 0x123)};
inline const Words kShort{static_cast<uint16_t>(op(kOpShortVector) | 0x345)};

inline Words shipLike() {
    return vec(kShipOpcode, 20, -30, kShipBrightness);
}
inline Words dot(int brightness) {
    return vec(3, 0, 0, brightness);
}

// `w` padded with short vectors to `length` words.
inline Words padTo(Words w, size_t length) {
    assert(w.size() <= length);
    w.resize(length, kShort[0]);
    return w;
}

// The 1024 bytes of a display list, low byte first, zero after the given words. On the heap
// and exactly 1024 long, so the sanitizers catch a read past its end.
inline std::vector<uint8_t> assemble(const Words& words) {
    assert(words.size() <= static_cast<size_t>(kDisplayListWords));
    std::vector<uint8_t> bytes(kVectorRamBytes, 0);
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    return bytes;
}

}  // namespace list_builder
