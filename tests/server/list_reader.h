// Reads a display list back into its instructions, for tests. Independent of the writer: it
// knows only the word encodings of format/display_list.h.
#pragma once

#include <cstdint>
#include <vector>

#include "format/display_list.h"

namespace fels::test {

struct Instruction {
    enum Kind { Beam, Vector, Call, Halt, Other } kind = Other;
    int word = 0;  // index of the first word
    // Beam
    int x = 0;
    int y = 0;
    int scale = 0;
    // Vector
    int opcode = 0;
    int dx = 0;
    int dy = 0;
    int brightness = 0;
    // Call
    uint16_t address = 0;
};

inline uint16_t listWord(const DisplayList& l, int i) {
    return list::wordAt(l, i);
}

// The instructions from word 1 up to and including the halt (or to word 511).
inline std::vector<Instruction> readList(const DisplayList& l) {
    using namespace list;
    std::vector<Instruction> out;
    int i = 1;
    while (i < kDisplayListWords) {
        const uint16_t w = wordAt(l, i);
        const int op = opcodeOf(w);
        Instruction in;
        in.word = i;
        if (op <= kOpLastLongVector && i + 1 < kDisplayListWords) {
            const uint16_t w2 = wordAt(l, i + 1);
            in.kind = Instruction::Vector;
            in.opcode = op;
            in.dy = signedStep(w);
            in.dx = signedStep(w2);
            in.brightness = w2 >> kBrightnessShift;
            i += 2;
        } else if (op == kOpBeam && i + 1 < kDisplayListWords) {
            const uint16_t w2 = wordAt(l, i + 1);
            in.kind = Instruction::Beam;
            in.y = w & kCoordMask;
            in.x = w2 & kCoordMask;
            in.scale = w2 >> kScaleShift;
            i += 2;
        } else if (op == kOpHalt) {
            in.kind = Instruction::Halt;
            out.push_back(in);
            break;
        } else if (op == kOpCall) {
            in.kind = Instruction::Call;
            in.address = w & kAddressMask;
            i += 1;
        } else {
            i += 1;
        }
        out.push_back(in);
    }
    return out;
}

struct ScreenPoint {
    int x = 0;
    int y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Beam positions followed by a zero-length vector of brightness 15: the shots.
inline std::vector<ScreenPoint> shotsIn(const DisplayList& list) {
    std::vector<ScreenPoint> out;
    const std::vector<Instruction> ins = readList(list);
    for (size_t i = 1; i < ins.size(); ++i) {
        const Instruction& v = ins[i];
        if (v.kind == Instruction::Vector && v.dx == 0 && v.dy == 0 &&
            v.brightness == list::kShotBrightness && ins[i - 1].kind == Instruction::Beam)
            out.push_back(ScreenPoint{ins[i - 1].x, ins[i - 1].y});
    }
    return out;
}

// Each call with the beam position (and scale) last set before it.
struct PlacedCall {
    uint16_t address = 0;
    int x = 0;
    int y = 0;
    int scale = 0;
};

inline std::vector<PlacedCall> callsIn(const DisplayList& list) {
    std::vector<PlacedCall> out;
    int x = 0, y = 0, scale = 0;
    for (const Instruction& in : readList(list)) {
        if (in.kind == Instruction::Beam) {
            x = in.x;
            y = in.y;
            scale = in.scale;
        } else if (in.kind == Instruction::Call) {
            out.push_back(PlacedCall{in.address, x, y, scale});
        }
    }
    return out;
}

// Index of the halt word; -1 when the list has none.
inline int haltWord(const DisplayList& list) {
    for (const Instruction& in : readList(list))
        if (in.kind == Instruction::Halt) return in.word;
    return -1;
}

}  // namespace fels::test
