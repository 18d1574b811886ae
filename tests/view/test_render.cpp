#include "render.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "list_builder.h"

namespace fels::view {
namespace {

using testing::ListBuilder;

constexpr uint16_t kDiamond = 0x8F3;
constexpr uint16_t kSteps = 0x900;

// A small table of our own: a diamond that starts with a dark move to its top, and a shape that
// walks right in two lit steps.
class FakeShapes : public ShapeLookup {
  public:
    FakeShapes() {
        table_[kDiamond] = {{0, 8, 0}, {8, -8, 7}, {-8, -8, 7}, {-8, 8, 7}, {8, 8, 7}};
        table_[kSteps] = {{4, 0, 15}, {4, 0, 15}};
    }
    std::span<const ShapeStroke> strokes(uint16_t address) const override {
        auto it = table_.find(address);
        if (it == table_.end()) return {};
        return it->second;
    }

  private:
    std::map<uint16_t, std::vector<ShapeStroke>> table_;
};

std::vector<Segment> render(const ListBuilder& list) {
    FakeShapes shapes;
    std::vector<Segment> out;
    renderList(list.bytes(), shapes, out);
    return out;
}

struct ScaleCase {
    int scale;
    float factor;
};

class RockAtScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(RockAtScale, CallDrawsTheShapeAtTheBeamScaledByTheBeamsScale) {
    auto [scale, f] = GetParam();
    EXPECT_FLOAT_EQ(scaleFactor(scale), f);
    auto segs = render(ListBuilder().beam(300, 700, scale).call(kDiamond).halt());
    std::vector<Segment> want = {
        {300, 700 + 8 * f, 300 + 8 * f, 700, 7},
        {300 + 8 * f, 700, 300, 700 - 8 * f, 7},
        {300, 700 - 8 * f, 300 - 8 * f, 700, 7},
        {300 - 8 * f, 700, 300, 700 + 8 * f, 7},
    };
    EXPECT_EQ(segs, want);
}

INSTANTIATE_TEST_SUITE_P(ServerScales, RockAtScale,
                         ::testing::Values(ScaleCase{0, 1.0f}, ScaleCase{15, 0.5f},
                                           ScaleCase{14, 0.25f}),
                         [](const auto& info) {
                             return "scale" + std::to_string(info.param.scale);
                         });

TEST(Render, ShotIsADotOfFullBrightness) {
    auto segs = render(ListBuilder().beam(524, 400).vec(0, 0, 15, 3).halt());
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], (Segment{524, 400, 524, 400, 15}));
}

TEST(Render, DarkVectorsMoveTheBeamAndDrawNothing) {
    auto segs = render(ListBuilder().beam(100, 200).vec(10, -20, 0).vec(0, 0, 0).halt());
    EXPECT_TRUE(segs.empty());
    segs = render(ListBuilder().beam(100, 200).vec(10, -20, 0).vec(-5, 7, 9).halt());
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], (Segment{110, 180, 105, 187, 9}));
}

TEST(Render, LongVectorsFollowTheBeamAndItsScale) {
    // The ship's way: a beam position at scale 0, a dark move to the nose, a lit outline.
    auto segs = render(ListBuilder().beam(524, 524).vec(0, 12, 0).vec(-8, -20, 12).vec(16, 0, 12));
    std::vector<Segment> want = {{524, 536, 516, 516, 12}, {516, 516, 532, 516, 12}};
    EXPECT_EQ(segs, want);
    segs = render(ListBuilder().beam(524, 524, 15).vec(-8, -20, 12).halt());
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], (Segment{524, 524, 520, 514, 12}));
}

TEST(Render, CallsContinueFromWhereTheLastLeftTheBeam) {
    // Digits and icons drawn one after the other from one beam position.
    auto segs = render(ListBuilder().beam(10, 20).call(kSteps).call(kSteps).halt());
    std::vector<Segment> want = {
        {10, 20, 14, 20, 15}, {14, 20, 18, 20, 15}, {18, 20, 22, 20, 15}, {22, 20, 26, 20, 15}};
    EXPECT_EQ(segs, want);
}

TEST(Render, UnknownAddressDrawsNothingAndLeavesTheBeam) {
    auto segs = render(ListBuilder().beam(10, 20).call(0x8F4).vec(1, 0, 5).halt());
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], (Segment{10, 20, 11, 20, 5}));
}

TEST(Render, BadStartWordDrawsNothing) {
    for (uint16_t start : {0x0000, 0xE000, 0xE002, 0xE200, 0xB000, 0x01E0}) {
        auto segs = render(ListBuilder(start).beam(300, 700).call(kDiamond).vec(0, 0, 15).halt());
        EXPECT_TRUE(segs.empty()) << std::hex << start;
    }
    EXPECT_EQ(render(ListBuilder(0xE201).beam(300, 700).vec(0, 0, 15)).size(), 1u);
}

TEST(Render, HaltReturnAndJumpEndTheList) {
    for (uint16_t stop : {0xB000, 0xD000, 0xE001, 0xE123}) {
        auto segs = render(ListBuilder().beam(1, 2).vec(0, 0, 15).word(stop).vec(3, 3, 15));
        EXPECT_EQ(segs.size(), 1u) << std::hex << stop;
    }
}

TEST(Render, BeforeAnyBeamPositionTheBeamIsAtTheOriginFullSize) {
    auto segs = render(ListBuilder().vec(3, 4, 8).halt());
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], (Segment{0, 0, 3, 4, 8}));
}

TEST(Render, ShortVectorsStepInPairsOfUnitsScaledByTheirSizeBits) {
    // |dx| 3 negative, |dy| 1 positive, brightness 6, size bits 0: steps of 2 units.
    uint16_t shortVec = 0xF000 | 0x0004 | 0x3 | (6 << 4) | (1 << 8);
    auto segs = render(ListBuilder().beam(100, 100).word(shortVec).halt());
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], (Segment{100, 100, 94, 102, 6}));
    // Bit 3 doubles the step, bit 11 quadruples it; the beam's scale applies on top.
    segs = render(ListBuilder().beam(100, 100, 15).word(0xF800 | 0x0008 | 0x1 | (15 << 4)).halt());
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], (Segment{100, 100, 108, 100, 15}));
}

TEST(Render, ListWithoutHaltEndsAtItsLastWordWithoutReadingPastIt) {
    // 511 words after the start word: 255 lit vectors, then the first word of a cut-off one.
    ListBuilder list;
    for (int i = 0; i < 255; ++i) list.vec(1, 0, 3);
    list.word(0x6001);
    ASSERT_EQ(list.words(), kListWords);
    EXPECT_EQ(render(list).size(), 255u);
}

}  // namespace
}  // namespace fels::view
