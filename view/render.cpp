#include "view/render.h"

#include <cmath>

#include "server/game/list_writer.h"
#include "server/game/shapes.h"

namespace fels::view {

namespace {

constexpr uint16_t kStartWordEven = 0xE001;
constexpr uint16_t kStartWordOdd = 0xE201;

// Opcodes: the top four bits of a word.
constexpr int kOpBeam = 10;
constexpr int kOpHalt = 11;
constexpr int kOpCall = 12;
constexpr int kOpReturn = 13;
constexpr int kOpJump = 14;
constexpr int kOpShort = 15;

// A short vector steps in units of this many screen units, before its size bits and the scale.
constexpr float kShortStepUnits = 2.0f;

uint16_t wordAt(std::span<const uint8_t, kListBytes> list, int i) {
    return static_cast<uint16_t>(list[2 * i] | (list[2 * i + 1] << 8));
}

// A signed step of 10 bits of size with the sign in bit 10.
int signedStep(uint16_t w) {
    int size = w & 0x3FF;
    return (w & 0x400) ? -size : size;
}

struct Beam {
    float x = 0;
    float y = 0;
    float factor = 1;

    // Moves by (dx, dy) screen units at factor 1; lit moves leave a segment.
    void move(float dx, float dy, int brightness, std::vector<Segment>& out) {
        float nx = x + dx * factor;
        float ny = y + dy * factor;
        if (brightness > 0) out.push_back({x, y, nx, ny, static_cast<uint8_t>(brightness)});
        x = nx;
        y = ny;
    }
};

// Walks the instructions of a list in order, as the screen draws them, and hands each to
// `visit(op, word, secondWord)` (secondWord is 0 for one-word instructions). Stops at a halt, a
// return outside any call, a jump (our lists never loop back into themselves), a two-word
// instruction cut off by the end, or after word 511. A list with a bad start word has none.
template <typename Visit>
void scanList(std::span<const uint8_t, kListBytes> list, Visit&& visit) {
    uint16_t start = wordAt(list, 0);
    if (start != kStartWordEven && start != kStartWordOdd) return;
    for (int i = 1; i < kListWords;) {
        uint16_t w = wordAt(list, i);
        int op = w >> 12;
        if (op == kOpHalt || op == kOpReturn || op == kOpJump) return;
        if (op == kOpCall || op == kOpShort) {
            visit(op, w, uint16_t{0});
            i += 1;
        } else {
            if (i + 1 >= kListWords) return;
            visit(op, w, wordAt(list, i + 1));
            i += 2;
        }
    }
}

}  // namespace

void renderList(std::span<const uint8_t, kListBytes> list, std::vector<Segment>& out) {
    // Before the first beam position the beam sits at the origin, full size.
    Beam beam;
    scanList(list, [&](int op, uint16_t w, uint16_t w2) {
        if (op == kOpBeam) {
            beam.y = static_cast<float>(w & 0x3FF);
            beam.x = static_cast<float>(w2 & 0x3FF);
            beam.factor = static_cast<float>(shapes::scaleFactor(w2 >> 12));
        } else if (op == kOpCall) {
            for (const shapes::Stroke& s : shapes::strokes(w & 0xFFF)) {
                beam.move(s.dx, s.dy, s.brightness, out);
            }
        } else if (op == kOpShort) {
            // Bits 0-1 |dx|, bit 2 its sign, bits 8-9 |dy|, bit 10 its sign, bits 4-7 the
            // brightness; bits 3 (low) and 11 (high) double the step up to three times.
            int sizeShift = ((w >> 3) & 1) | ((w >> 10) & 2);
            float unit = std::ldexp(kShortStepUnits, sizeShift);
            float dx = static_cast<float>(w & 3) * unit * ((w & 0x4) ? -1.0f : 1.0f);
            float dy = static_cast<float>((w >> 8) & 3) * unit * ((w & 0x400) ? -1.0f : 1.0f);
            beam.move(dx, dy, (w >> 4) & 0xF, out);
        } else {  // long vector
            beam.move(static_cast<float>(signedStep(w2)), static_cast<float>(signedStep(w)),
                      w2 >> 12, out);
        }
    });
}

Scoreboard readScoreboard(std::span<const uint8_t, kListBytes> list) {
    Scoreboard board;
    bool inDigits = false;  // the last instruction was a digit call of the score's row
    bool rowDone = false;
    scanList(list, [&](int op, uint16_t w, uint16_t) {
        int address = op == kOpCall ? (w & 0xFFF) : -1;
        int digit = address - shapes::kDigit0Address;
        if (digit >= 0 && digit <= 9 && !rowDone) {
            board.scoreShown = true;
            board.score = board.score * 10 + digit;
            inDigits = true;
            return;
        }
        if (inDigits) rowDone = true;
        inDigits = false;
        if (address == shapes::kShipIconAddress) ++board.reserveShips;
    });
    return board;
}

ListObjects readListObjects(std::span<const uint8_t, kListBytes> list) {
    ListObjects objects;
    scanList(list, [&](int op, uint16_t w, uint16_t w2) {
        if (op == kOpCall) {
            const uint16_t address = w & 0xFFF;
            if (address == shapes::kSaucerAddress) objects.saucer = true;
            for (int outline = 1; outline <= 4; ++outline) {
                if (address == shapes::rockAddress(outline)) ++objects.rocks;
            }
        } else if (op == kShipOpcode && (w2 >> 12) == shapes::kShipBrightness) {
            objects.ship = true;
        }
    });
    return objects;
}

}  // namespace fels::view
