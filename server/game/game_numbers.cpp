#include "server/game/game_numbers.h"

#include <array>
#include <cmath>

namespace fels::rules {

namespace {

struct TrigTable {
    std::array<int, 256> cos{};
    std::array<int, 256> sin{};
};

// No value of 127 cos or 127 sin at these angles lies near a half, so the library's last-bit
// differences cannot change a rounded entry.
const TrigTable& trig() {
    static const TrigTable table = [] {
        TrigTable t;
        constexpr double kTurn = 6.283185307179586476925286766559;
        for (int d = 0; d < 256; ++d) {
            t.cos[d] = static_cast<int>(std::lround(127.0 * std::cos(kTurn * d / 256.0)));
            t.sin[d] = static_cast<int>(std::lround(127.0 * std::sin(kTurn * d / 256.0)));
        }
        return t;
    }();
    return table;
}

}  // namespace

int cos127(uint8_t direction) {
    return trig().cos[direction];
}

int sin127(uint8_t direction) {
    return trig().sin[direction];
}

Velocity shotVelocity(uint8_t direction) {
    // >> on a negative value rounds toward minus infinity: -127 gives -64.
    return Velocity{cos127(direction) >> 1, sin127(direction) >> 1};
}

uint8_t directionTowards(int32_t dx, int32_t dy) {
    if (dx == 0 && dy == 0) return 0;
    // Among the directions ahead (positive dot product), the smallest |cross product| is the
    // smallest angle: |(C, S)| is 127 to within half a unit for every direction.
    int best = 0;
    int64_t bestCross = INT64_MAX;
    for (int d = 0; d < 256; ++d) {
        const int64_t c = cos127(static_cast<uint8_t>(d));
        const int64_t s = sin127(static_cast<uint8_t>(d));
        if (dx * c + dy * s <= 0) continue;
        const int64_t cross = c * dy - s * dx;
        const int64_t magnitude = cross < 0 ? -cross : cross;
        if (magnitude < bestCross) {
            bestCross = magnitude;
            best = d;
        }
    }
    return static_cast<uint8_t>(best);
}

}  // namespace fels::rules
