// The shape table: every address the lists call has a drawing of the right kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "format/shapes.h"
#include "tests/server/list_reader.h"
#include "tests/server/scenario.h"

namespace fels::test {
namespace {

// Addresses the table must draw in addition to its own digits, ship icon and debris, and which
// those must not reuse.
constexpr uint16_t kPlayerAddresses[] = {0x8F3, 0x8FF, 0x90D, 0x91A, 0x929};

struct Extent {
    int endX = 0, endY = 0;  // where the beam is left
    double reach = 0;        // farthest point from the start
};

// Adds up the strokes as the beam would follow them, dark ones included. The reach is measured at
// stroke ends only; an address without strokes gives all zeros.
Extent extentOf(uint16_t address) {
    Extent e;
    for (const shapes::Stroke& s : shapes::strokes(address)) {
        e.endX += s.dx;
        e.endY += s.dy;
        e.reach = std::max(e.reach, std::hypot(e.endX, e.endY));
    }
    return e;
}

TEST(Shapes, ObjectsAreCentredCharactersAdvance) {
    for (const uint16_t a : kPlayerAddresses) {
        const Extent e = extentOf(a);
        EXPECT_EQ(e.endX, 0) << std::hex << a;
        EXPECT_EQ(e.endY, 0) << std::hex << a;
        // Drawn at the scale of each size, the drawing spans about the collision radius.
        EXPECT_GE(e.reach, 30) << std::hex << a;
        EXPECT_LE(e.reach, 46) << std::hex << a;
    }
    EXPECT_EQ(extentOf(shapes::kDebrisAddress).endX, 0);
    EXPECT_EQ(extentOf(shapes::kDebrisAddress).endY, 0);
    for (int d = 0; d < 10; ++d) {
        const Extent e = extentOf(shapes::digitAddress(d));
        // A digit leaves the beam one advance to the right at its starting height, where the next
        // digit can begin.
        EXPECT_EQ(e.endX, shapes::kDigitAdvanceUnits) << d;
        EXPECT_EQ(e.endY, 0) << d;
    }
    EXPECT_EQ(extentOf(shapes::kShipIconAddress).endX, shapes::kShipIconAdvanceUnits);
}

TEST(Shapes, OurAddressesAreNoneOfThePlayersAndAllAreDrawn) {
    const auto all = shapes::addresses();
    // Five player addresses, ten digits, and the ship icon and debris.
    EXPECT_EQ(all.size(), 5u + 10u + 2u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    std::set<uint16_t> ours = {shapes::kShipIconAddress, shapes::kDebrisAddress};
    for (int d = 0; d < 10; ++d) ours.insert(shapes::digitAddress(d));
    for (const uint16_t a : kPlayerAddresses) EXPECT_EQ(ours.count(a), 0u);
    for (const uint16_t a : all) {
        EXPECT_FALSE(shapes::strokes(a).empty()) << std::hex << a;
        EXPECT_LE(a, 0xFFF);  // fits a call
        const auto strokes = shapes::strokes(a);
        // A drawing made only of dark strokes would pass the check for emptiness and still show
        // nothing.
        EXPECT_TRUE(std::any_of(strokes.begin(), strokes.end(),
                                [](const shapes::Stroke& s) { return s.brightness > 0; }));
    }
    // One past a known address: the lookup must match exactly, not find the drawing that the
    // address would fall into.
    EXPECT_TRUE(shapes::strokes(0x8F4).empty());
    EXPECT_TRUE(shapes::strokes(0).empty());
}

TEST(Shapes, EveryCallInAGameHasAShape) {
    Game game(99, {});
    std::set<uint16_t> called;
    DisplayList l{};
    for (int f = 0; f < 6000 && !game.over(); ++f) {
        // Bit 0x02 is set on odd frames only (0x50, 0x52, 0x50, ...), so it is pressed afresh
        // every other frame.
        game.step(static_cast<uint8_t>(0x50 | (f % 2 ? 0x02 : 0)));
        game.writeDisplayList(l);
        for (const PlacedCall& c : callsIn(l)) called.insert(c.address);
    }
    for (const uint16_t a : called) EXPECT_FALSE(shapes::strokes(a).empty()) << std::hex << a;
    // Guards the loop above, which would pass without checking anything if no calls had been
    // collected.
    EXPECT_GE(called.size(), 8u);
}

TEST(Shapes, ScaleFactors) {
    // 0 stands for full size, as 16 would; each step down from there halves it, so 15 gives 1/2
    // and 14 gives 1/4.
    EXPECT_EQ(list::scaleFactor(0), 1.0);
    EXPECT_EQ(list::scaleFactor(15), 0.5);
    EXPECT_EQ(list::scaleFactor(14), 0.25);
}

}  // namespace
}  // namespace fels::test
