// The renderer: turns one display list into the lit line segments a vector screen would show.
// It is the only place that knows how a list is drawn; the pages only draw segments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fels::view {

inline constexpr int kListBytes = 1024;
inline constexpr int kListWords = 512;

// One lit line, in screen units (x to the right, y up, as the list has them). A segment whose
// two ends coincide is a dot.
struct Segment {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint8_t brightness = 0;  // 1..15
    friend bool operator==(const Segment&, const Segment&) = default;
};

// One vector of a shape: a step from the beam point in screen units at scale factor 1; a step
// of brightness 0 only moves the beam.
struct ShapeStroke {
    int dx = 0;
    int dy = 0;
    int brightness = 0;
};

// Where the renderer finds what a subroutine call draws.
class ShapeLookup {
  public:
    virtual ~ShapeLookup() = default;
    // The strokes of the shape at `address` (12 bits); empty when no shape lives there.
    virtual std::span<const ShapeStroke> strokes(uint16_t address) const = 0;
};

// Drawing factor of a beam position's scale field (0..15).
float scaleFactor(int scale);

// Appends the segments of `list` (512 little-endian words) to `out`. A list whose word 0 is not
// one of the two start words draws nothing.
void renderList(std::span<const uint8_t, kListBytes> list, const ShapeLookup& shapes,
                std::vector<Segment>& out);

}  // namespace fels::view
