// The renderer: turns one display list into the lit line segments a vector screen would show.
// It is the only place that knows how a list is drawn; the pages only draw segments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/display_list.h"

namespace fels::view {

// One display list as a frame datagram carries it (format/display_list.h).
using ListBytes = std::span<const uint8_t, list::kDisplayListBytes>;

// One lit line, in screen units (x to the right, y up, as the list has them). A segment whose
// two ends coincide is a dot.
struct Segment {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint8_t brightness = 0;  // 1..15
    friend bool operator==(const Segment&, const Segment&) = default;
};

// Appends the segments of `list` (512 little-endian words) to `out`. Calls draw the strokes of
// the shape table (format/shapes.h), scaled by the list's scale rule. A list whose word 0 is not
// one of the two start words draws nothing.
void renderList(ListBytes list, std::vector<Segment>& out);

// What a list shows of the score and the reserve ships, read from its calls of the digits and
// of the reserve-ship icon.
struct Scoreboard {
    bool scoreShown = false;  // a full list may leave the score out
    int64_t score = 0;        // the first row of digit calls as a decimal number
    int reserveShips = 0;     // icons drawn; the list draws at most ten
};
Scoreboard readScoreboard(ListBytes list);

// The objects a list draws, told by their calls and by the ship's outline vectors.
struct ListObjects {
    int rocks = 0;        // calls of a rock outline
    bool saucer = false;  // a call of the saucer
    bool ship = false;    // long vectors of the ship's opcode and brightness
};
ListObjects readListObjects(ListBytes list);

}  // namespace fels::view
