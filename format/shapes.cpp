/*
 * Holds the vector outlines as points and turns them into the relative beam strokes that callers
 * look up by address. The outlines are written in absolute coordinates, then converted to
 * pen-to-pen differences and stored sorted by address. The first call to either public function
 * builds this table, and later calls share it unchanged. The returned spans point into that static
 * table, so callers hold views and free nothing.
 */
#include "format/shapes.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <vector>

namespace fels::shapes {

namespace {

struct Point {
    int x;
    int y;
};
using Polyline = std::vector<Point>;

// Points are absolute, measured from where the beam stands when the shape is called. Each polyline
// is drawn lit, and the beam travels dark between polylines.
struct Drawing {
    uint16_t address;
    uint8_t brightness;
    std::vector<Polyline> lines;
    Point end;  // where the beam is left
};

// These levels must stay within 1..15, because a stroke of brightness 0 is a dark move and its
// outline would vanish.
constexpr uint8_t kRockBrightness = 10;
constexpr uint8_t kSaucerBrightness = 11;
constexpr uint8_t kTextBrightness = 12;
constexpr uint8_t kDebrisBrightness = 8;

// Jagged rocks of radius about 32; drawn at scale 0, 15 and 14 they are 32, 16 and 8 across the
// centre, the collision radii of the three sizes.
std::vector<Drawing> drawings() {
    // Repeats the first point at the end so that the last edge is drawn too. The list must not be
    // empty, since front() needs an element.
    const auto closed = [](std::initializer_list<Point> pts) {
        Polyline line(pts);
        line.push_back(line.front());
        return line;
    };
    std::vector<Drawing> d;
    d.push_back({kRock1Address,
                 kRockBrightness,
                 {closed({{0, 32},
                          {16, 24},
                          {32, 28},
                          {24, 8},
                          {32, -8},
                          {16, -32},
                          {-8, -24},
                          {-20, -32},
                          {-32, -12},
                          {-24, 0},
                          {-32, 16},
                          {-16, 32}})},
                 {0, 0}});
    d.push_back({kRock2Address,
                 kRockBrightness,
                 {closed({{-8, 32},
                          {12, 32},
                          {32, 16},
                          {24, 0},
                          {32, -16},
                          {8, -32},
                          {-4, -20},
                          {-16, -32},
                          {-32, -16},
                          {-32, 12},
                          {-16, 16}})},
                 {0, 0}});
    d.push_back({kRock3Address,
                 kRockBrightness,
                 {closed({{0, 24},
                          {20, 32},
                          {32, 12},
                          {20, -4},
                          {28, -24},
                          {4, -32},
                          {-20, -28},
                          {-32, -8},
                          {-24, 8},
                          {-32, 24},
                          {-12, 32}})},
                 {0, 0}});
    d.push_back({kRock4Address,
                 kRockBrightness,
                 {closed({{-16, 32},
                          {8, 24},
                          {24, 32},
                          {32, 8},
                          {16, -8},
                          {32, -20},
                          {12, -32},
                          {-12, -28},
                          {-28, -32},
                          {-24, -8},
                          {-32, 8},
                          {-24, 24}})},
                 {0, 0}});
    // A saucer 64 wide: at scale 15 and 14 it spans the large and small saucer's radius.
    d.push_back(
        {kSaucerAddress,
         kSaucerBrightness,
         {{{-32, 0}, {-12, -12}, {12, -12}, {32, 0}, {-32, 0}, {-12, 12}, {12, 12}, {32, 0}},
          {{12, 12}, {6, 22}, {-6, 22}, {-12, 12}}},
         {0, 0}});

    // Seven-segment digits in a 16 x 24 cell.
    const std::vector<std::vector<Polyline>> digits = {
        {{{0, 0}, {16, 0}, {16, 24}, {0, 24}, {0, 0}}},
        {{{8, 0}, {8, 24}}},
        {{{0, 24}, {16, 24}, {16, 12}, {0, 12}, {0, 0}, {16, 0}}},
        {{{0, 24}, {16, 24}, {16, 0}, {0, 0}}, {{0, 12}, {16, 12}}},
        {{{0, 24}, {0, 12}, {16, 12}}, {{16, 24}, {16, 0}}},
        {{{16, 24}, {0, 24}, {0, 12}, {16, 12}, {16, 0}, {0, 0}}},
        {{{16, 24}, {0, 24}, {0, 0}, {16, 0}, {16, 12}, {0, 12}}},
        {{{0, 24}, {16, 24}, {16, 0}}},
        {{{0, 0}, {16, 0}, {16, 24}, {0, 24}, {0, 0}}, {{0, 12}, {16, 12}}},
        {{{16, 0}, {16, 24}, {0, 24}, {0, 12}, {16, 12}}},
    };
    // The position in digits is the digit itself, so the rows must stay in order 0 to 9. Ending at
    // x = 24 leaves a gap of 8 after the 16-wide cell.
    for (int i = 0; i < 10; ++i)
        d.push_back({digitAddress(i), kTextBrightness, digits[i], {kDigitAdvanceUnits, 0}});

    // A small ship pointing up, 12 x 16.
    d.push_back({kShipIconAddress,
                 kTextBrightness,
                 {{{6, 16}, {0, 0}, {6, 4}, {12, 0}, {6, 16}}},
                 {kShipIconAdvanceUnits, 0}});

    // A spray of short dashes flying outward, up to 24 from the centre.
    d.push_back({kDebrisAddress,
                 kDebrisBrightness,
                 {{{4, 4}, {7, 7}},
                  {{-8, 10}, {-11, 14}},
                  {{12, -2}, {16, -3}},
                  {{-6, -8}, {-9, -12}},
                  {{2, -14}, {2, -19}},
                  {{-14, -1}, {-19, 0}},
                  {{12, 14}, {15, 18}},
                  {{9, -11}, {13, -15}},
                  {{-18, 16}, {-20, 18}},
                  {{20, 6}, {24, 7}},
                  {{-3, 20}, {-3, 24}},
                  {{-20, -16}, {-22, -19}}},
                 {0, 0}});
    return d;
}

struct Entry {
    uint16_t address;
    std::vector<Stroke> strokes;
};

// One index serves both vectors: a position found in addresses selects the strokes in entries.
// Anything that adds or reorders must do so in both.
struct Table {
    std::vector<uint16_t> addresses;
    std::vector<Entry> entries;  // same order as addresses
};

// Tracks the pen and emits the difference to each point. Digit 1 gives a dark (8, 0), a lit (0,
// 24) and a dark (16, -24), which add up to its advance of (24, 0).
std::vector<Stroke> toStrokes(const Drawing& drawing) {
    std::vector<Stroke> out;
    Point pen{0, 0};
    const auto move = [&](Point to, uint8_t brightness) {
        // A move to the current position adds no stroke, so a line starting at the origin, as
        // digit 0 does, needs no dark move first.
        if (to.x == pen.x && to.y == pen.y) return;
        // The cast keeps the value because coordinates stay within 32 of the origin, so a
        // difference is at most 64.
        out.push_back(Stroke{static_cast<int16_t>(to.x - pen.x), static_cast<int16_t>(to.y - pen.y),
                             brightness});
        pen = to;
    };
    for (const Polyline& line : drawing.lines) {
        assert(!line.empty());
        move(line.front(), 0);
        for (size_t i = 1; i < line.size(); ++i) move(line[i], drawing.brightness);
    }
    move(drawing.end, 0);
    return out;
}

const Table& table() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const Table t = [] {
        Table result;
        std::vector<Drawing> all = drawings();
        // The binary search in strokes() and the ascending order promised by addresses() both rest
        // on this sort, so drawings() may list shapes in any order.
        std::sort(all.begin(), all.end(),
                  [](const Drawing& a, const Drawing& b) { return a.address < b.address; });
        for (const Drawing& d : all) {
            result.addresses.push_back(d.address);
            result.entries.push_back(Entry{d.address, toStrokes(d)});
        }
        return result;
    }();
    return t;
}

}  // namespace

std::span<const uint16_t> addresses() {
    return table().addresses;
}

std::span<const Stroke> strokes(uint16_t address) {
    const Table& t = table();
    const auto it = std::lower_bound(t.addresses.begin(), t.addresses.end(), address);
    // The end test must come first, as the end iterator can't be dereferenced. Address 0xA21 lies
    // past the last entry, while 0x900 lands on 0x90D and fails the comparison; both give an empty
    // span.
    if (it == t.addresses.end() || *it != address) return {};
    return t.entries[static_cast<size_t>(it - t.addresses.begin())].strokes;
}

}  // namespace fels::shapes
