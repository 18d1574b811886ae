/*
 * Checks how a display list becomes line segments and how the score and reserve ships are read
 * back from one. Lists are mostly built by hand, word by word, and rendered through a small
 * helper; the expected segments come from walking the shape table or are written out as numbers.
 * One scoreboard test instead lets a real game write the list, so that writer and reader are held
 * to the same layout. Segments are compared exactly, floats included.
 */
#include "view/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "format/shapes.h"
#include "server/game/game.h"
#include "tests/view/list_builder.h"

namespace fels::view {
namespace {

using testing::ListBuilder;

// A call draws the table's strokes from the beam point, scaled: the expectation walks them.
std::vector<Segment> walk(uint16_t address, float x, float y, float f) {
    // The beam position is passed by value and carried from stroke to stroke. A stroke of
    // brightness 0 adds no segment but still moves the beam, so skipping it altogether would shift
    // the strokes after it.
    std::vector<Segment> out;
    for (const shapes::Stroke& s : shapes::strokes(address)) {
        float nx = x + s.dx * f, ny = y + s.dy * f;
        if (s.brightness > 0) out.push_back({x, y, nx, ny, s.brightness});
        x = nx, y = ny;
    }
    return out;
}

std::vector<Segment> render(const ListBuilder& list) {
    // Starts from an empty vector on each call, so a test can count segments without leftovers
    // from an earlier list.
    std::vector<Segment> out;
    renderList(list.bytes(), out);
    return out;
}

struct ScaleCase {
    // Scale as given to the beam command. The tested values act as a signed four-bit power of two:
    // 15 stands for -1 and gives 0.5, 14 for -2 and gives 0.25. Such factors keep the exact float
    // comparison dependable.
    int scale;
    float factor;
};

class RockAtScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(RockAtScale, CallDrawsTheShapeAtTheBeamScaledByTheBeamsScale) {
    auto [scale, f] = GetParam();
    for (int outline = 1; outline <= 4; ++outline) {
        uint16_t address = shapes::rockAddress(outline);
        auto segs = render(ListBuilder().beam(300, 700, scale).call(address).halt());
        // Must stop the test here, because front() and back() below are undefined on an empty
        // vector.
        ASSERT_FALSE(segs.empty());
        EXPECT_EQ(segs, walk(address, 300, 700, f)) << outline;
        // The outline is closed and reaches out to 32 units at factor 1 on some axis.
        EXPECT_EQ(segs.front().x0, segs.back().x1);
        EXPECT_EQ(segs.front().y0, segs.back().y1);
        // Largest distance along either axis, not the diagonal one. Looking at start points is
        // enough for an unbroken closed outline, as its last end is also its first start.
        float reach = 0;
        for (const Segment& s : segs) {
            reach = std::max({reach, std::abs(s.x0 - 300), std::abs(s.y0 - 700)});
        }
        EXPECT_FLOAT_EQ(reach, 32 * f) << outline;
    }
}

INSTANTIATE_TEST_SUITE_P(ServerScales, RockAtScale,
                         ::testing::Values(ScaleCase{0, 1.0f}, ScaleCase{15, 0.5f},
                                           ScaleCase{14, 0.25f}),
                         [](const auto& info) {
                             return "scale" + std::to_string(info.param.scale);
                         });

TEST(Render, ShotIsADotOfFullBrightness) {
    auto segs = render(ListBuilder().beam(524, 400).vec(0, 0, 15, 3).halt());
    // A lit vector of zero length must still give a segment, or shots would vanish.
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], (Segment{524, 400, 524, 400, 15}));
}

TEST(Render, DarkVectorsMoveTheBeamAndDrawNothing) {
    // Brightness decides, not length: the first dark vector has a length and the second has none,
    // yet neither draws.
    auto segs = render(ListBuilder().beam(100, 200).vec(10, -20, 0).vec(0, 0, 0).halt());
    EXPECT_TRUE(segs.empty());
    segs = render(ListBuilder().beam(100, 200).vec(10, -20, 0).vec(-5, 7, 9).halt());
    ASSERT_EQ(segs.size(), 1u);
    // The dark move takes the beam from (100, 200) to (110, 180), and the lit vector ends at (105,
    // 187).
    EXPECT_EQ(segs[0], (Segment{110, 180, 105, 187, 9}));
}

TEST(Render, LongVectorsFollowTheBeamAndItsScale) {
    // The ship's way: a beam position at scale 0, a dark move to the nose, a lit outline.
    auto segs = render(ListBuilder().beam(524, 524).vec(0, 12, 0).vec(-8, -20, 12).vec(16, 0, 12));
    std::vector<Segment> want = {{524, 536, 516, 516, 12}, {516, 516, 532, 516, 12}};
    EXPECT_EQ(segs, want);
    segs = render(ListBuilder().beam(524, 524, 15).vec(-8, -20, 12).halt());
    ASSERT_EQ(segs.size(), 1u);
    // Scale 15 halves the vector (-8, -20) to (-4, -10), while the beam position itself stays
    // unscaled.
    EXPECT_EQ(segs[0], (Segment{524, 524, 520, 514, 12}));
}

TEST(Render, CallsContinueFromWhereTheLastLeftTheBeam) {
    // A row of digits after one beam position: each starts where the one before left the beam.
    for (int digit : {1, 7, 8}) {
        uint16_t address = shapes::digitAddress(digit);
        auto one = render(ListBuilder().beam(64, 944).call(address).halt());
        auto two = render(ListBuilder().beam(64, 944).call(address).call(address).halt());
        ASSERT_FALSE(one.empty());
        ASSERT_EQ(two.size(), 2 * one.size());
        // The second half of the list must repeat the first, moved right by one digit advance.
        // Since y is left alone, a digit must also bring the beam back to the height it started
        // from.
        for (size_t i = 0; i < one.size(); ++i) {
            Segment moved = one[i];
            moved.x0 += shapes::kDigitAdvanceUnits;
            moved.x1 += shapes::kDigitAdvanceUnits;
            EXPECT_EQ(two[one.size() + i], moved) << digit << " " << i;
        }
    }
}

TEST(Render, EveryShapeOfTheTableDrawsSomething) {
    for (uint16_t address : shapes::addresses()) {
        EXPECT_FALSE(render(ListBuilder().beam(512, 512).call(address).halt()).empty())
            << std::hex << address;
    }
}

TEST(Render, UnknownAddressDrawsNothingAndLeavesTheBeam) {
    auto segs = render(ListBuilder().beam(10, 20).call(0x8F4).vec(1, 0, 5).halt());
    ASSERT_EQ(segs.size(), 1u);
    // The vector after the unknown call still draws, and from (10, 20), so the call is passed over
    // and does not end the list.
    EXPECT_EQ(segs[0], (Segment{10, 20, 11, 20, 5}));
}

TEST(Render, BadStartWordDrawsNothing) {
    for (uint16_t start : {0x0000, 0xE000, 0xE002, 0xE200, 0xB000, 0x01E0}) {
        auto segs = render(
            ListBuilder(start).beam(300, 700).call(shapes::kRock1Address).vec(0, 0, 15).halt());
        EXPECT_TRUE(segs.empty()) << std::hex << start;
    }
    // Differs from the refused 0xE200 in the lowest bit alone. This list also has no halt, and its
    // one dot is still drawn.
    EXPECT_EQ(render(ListBuilder(0xE201).beam(300, 700).vec(0, 0, 15)).size(), 1u);
}

TEST(Render, HaltReturnAndJumpEndTheList) {
    for (uint16_t stop : {0xB000, 0xD000, 0xE001, 0xE123}) {
        // The dot before the stop word must survive and the vector after it must not; a second
        // segment would mean the list was read on. Jumps end it whatever their target, so they are
        // not followed.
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
    // Three steps of 2 units to the left lead from 100 to 94, and one step up leads to 102.
    EXPECT_EQ(segs[0], (Segment{100, 100, 94, 102, 6}));
    // Bit 3 doubles the step, bit 11 quadruples it; the beam's scale applies on top.
    segs = render(ListBuilder().beam(100, 100, 15).word(0xF800 | 0x0008 | 0x1 | (15 << 4)).halt());
    ASSERT_EQ(segs.size(), 1u);
    // One step of 2 units is doubled, then quadrupled to 16, and scale 15 halves it to 8, so x
    // ends at 108.
    EXPECT_EQ(segs[0], (Segment{100, 100, 108, 100, 15}));
}

TEST(Render, ListWithoutHaltEndsAtItsLastWordWithoutReadingPastIt) {
    // 511 words after the start word: 255 lit vectors, then the first word of a cut-off one.
    ListBuilder list;
    for (int i = 0; i < 255; ++i) list.vec(1, 0, 3);
    // A long vector takes two words, so this one lacks its second. The list is now full, and
    // looking for the missing word would read beyond its end.
    list.word(0x6001);
    ASSERT_EQ(list.words(), list::kDisplayListWords);
    EXPECT_EQ(render(list).size(), 255u);
}

TEST(Scoreboard, ReadsTheScoreAndTheReserveShipsTheServerDraws) {
    struct Case {
        int64_t score;
        int ships;
        int icons;
    };
    // Icons stand for the ships besides the one in play, so 3 ships show 2. The row is capped at
    // 10, which is why 15 ships do not show 14. A score of 0 must still count as shown.
    for (Case c : {Case{0, 3, 2}, Case{12345, 1, 0}, Case{9990, 2, 1}, Case{1000000, 15, 10}}) {
        Game game(5, GameOptions{});
        game.editState().score = c.score;
        game.editState().ships = c.ships;
        DisplayList list;
        game.writeDisplayList(list);
        Scoreboard board = readScoreboard(list);
        EXPECT_TRUE(board.scoreShown) << c.score;
        EXPECT_EQ(board.score, c.score);
        EXPECT_EQ(board.reserveShips, c.icons) << c.ships;
    }
}

TEST(Scoreboard, OnlyTheFirstRowOfDigitsIsTheScore) {
    uint16_t d1 = shapes::digitAddress(1), d7 = shapes::digitAddress(7);
    Scoreboard board = readScoreboard(ListBuilder()
                                          .beam(64, 944)
                                          .call(d1)
                                          .call(d7)
                                          .beam(64, 908)
                                          .call(shapes::kShipIconAddress)
                                          .call(d1)
                                          .halt()
                                          .bytes());
    EXPECT_TRUE(board.scoreShown);
    // The digit 1 after the second beam position must be left out, or the score would read 171.
    // The ship icon in that same row still counts.
    EXPECT_EQ(board.score, 17);
    EXPECT_EQ(board.reserveShips, 1);
    board = readScoreboard(ListBuilder().beam(10, 10).call(shapes::kRock1Address).halt().bytes());
    EXPECT_FALSE(board.scoreShown);
    EXPECT_EQ(board.reserveShips, 0);
    // A refused start word hides the score even though a digit follows, as it hides the drawing in
    // renderList.
    EXPECT_FALSE(readScoreboard(ListBuilder(0).beam(64, 944).call(d1).halt().bytes()).scoreShown);
}

}  // namespace
}  // namespace fels::view
