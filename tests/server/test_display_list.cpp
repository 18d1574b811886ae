// The display list: start words, encodings, order, the 512-word limit, the ship's outline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "format/shapes.h"
#include "server/game/game_numbers.h"
#include "server/game/list_writer.h"
#include "tests/server/list_reader.h"
#include "tests/server/reference_list_writer.h"
#include "tests/server/scenario.h"

namespace fels::test {
namespace {

using DisplayListTest = QuietGame;

// Indexed by outline - 1, since outlines are numbered from 1 to 4.
constexpr uint16_t kRockAddresses[] = {0x8F3, 0x8FF, 0x90D, 0x91A};

// The ten digits have consecutive addresses, so a range check finds them and subtracting the first
// address gives the digit's value.
bool isDigit(uint16_t a) {
    return a >= shapes::kDigit0Address && a <= shapes::kDigit0Address + 9;
}

// Fills the field with all it can hold at once: 27 rocks, the saucer, four shots of the ship
// and two of the saucer, the ship, a long score, reserve ships and `debris` pieces of debris.
void crowd(GameState& s, int debris) {
    s.rocks.clear();
    // The last rock is at (992, 800), so all 27 lie inside the field without wrapping. Sizes and
    // outlines take turns, so all of them occur.
    for (int i = 0; i < 27; ++i)
        s.rocks.push_back(rockAt(30 + 37 * i, 150 + 25 * i, RockSize(i % 3), 0, 0, 1 + i % 4));
    s.saucer = saucerAt(900, 800, SaucerSize::Small);
    s.shipShots.clear();
    for (int i = 0; i < 4; ++i) s.shipShots.push_back(shotAt(100 + 50 * i, 850, 60));
    s.saucerShots = {shotAt(700, 200), shotAt(720, 220)};
    s.ship.present = true;
    s.score = 987'654'321'000;
    // Far more than the ten reserve ships that are drawn, so the row of icons has its full length.
    s.ships = 40;
    s.debris.clear();
    for (int i = 0; i < debris; ++i) s.debris.push_back(Debris{(7 * i) % 1024, 200, 0, 30});
}

TEST_F(DisplayListTest, StartWordAlternatesWithTheFrame) {
    for (int f = 0; f < 4; ++f) {
        // The expected word follows the game's own frame number, so the test does not depend on
        // which frame the match starts with.
        EXPECT_EQ(listWord(list(), 0), game.frame() % 2 == 0 ? 0xE001 : 0xE201);
        game.step(kIdle);
    }
}

// Checks the list word for word. A thing drawn by a call takes three words: y with 0xA000, x with
// the scale in the top four bits, then 0xC000 with the address. A shot takes four: the two
// position words and a two-word vector.
TEST_F(DisplayListTest, EncodesObjectsExactly) {
    state().score = 0;
    state().ships = 1;  // no reserve ships
    state().ship.present = false;
    // The half unit is dropped: the expected x is 300.
    state().rocks = {rockAt(300.5, 700, RockSize::Medium, 0, 0, 2)};
    state().saucer = saucerAt(10, 130, SaucerSize::Large);
    state().saucerShots = {shotAt(1023, 895)};
    const DisplayList l = list();
    const uint16_t expected[] = {
        0xE001,       0xA000 | 944, 64,     0xC000 | shapes::kDigit0Address,  // score 0
        0xA000 | 700, 0xF000 | 300, 0xC8FF,          // medium rock, outline 2
        0xA000 | 130, 0xF000 | 10,  0xC929,          // large saucer
        0xA000 | 895, 1023,         0x7000, 0xF000,  // shot
        0xB000};
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(listWord(l, static_cast<int>(i)), expected[i]) << "word " << i;
    // The 15 words above end with the halt; the other 497 have to be zero, so nothing from an
    // earlier list may remain behind it.
    for (int i = static_cast<int>(std::size(expected)); i < 512; ++i)
        ASSERT_EQ(listWord(l, i), 0) << "word " << i;
}

TEST_F(DisplayListTest, ScalesAndAddressesBySizeAndOutline) {
    for (int outline = 1; outline <= 4; ++outline) {
        state().rocks = {rockAt(100, 200, RockSize::Large, 0, 0, outline),
                         rockAt(300, 400, RockSize::Medium, 0, 0, outline),
                         rockAt(500, 600, RockSize::Small, 0, 0, outline)};
        state().saucer = saucerAt(700, 800, outline % 2 ? SaucerSize::Large : SaucerSize::Small);
        std::vector<PlacedCall> calls;
        // The range runs from the first rock outline to the saucer and leaves out the digits and
        // ship icons that are in the list as well.
        for (const PlacedCall& c : callsIn(list()))
            if (c.address >= 0x8F3 && c.address <= 0x929) calls.push_back(c);
        ASSERT_EQ(calls.size(), 4u);
        // In the order large, medium, small. The size shows in the scale alone, since the address
        // depends on the outline.
        constexpr int kScales[] = {0, 15, 14};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(calls[i].address, kRockAddresses[outline - 1]);
            EXPECT_EQ(calls[i].scale, kScales[i]);
            EXPECT_EQ(calls[i].x, 100 + 200 * i);
            EXPECT_EQ(calls[i].y, 200 + 200 * i);
        }
        // Both saucer sizes share one address and differ in scale, 15 for the large and 14 for the
        // small, the same as the medium and small rocks.
        EXPECT_EQ(calls[3].address, 0x929);
        EXPECT_EQ(calls[3].scale, outline % 2 ? 15 : 14);
    }
}

TEST_F(DisplayListTest, ScoreAndReserveShips) {
    struct Case {
        int64_t score;
        int ships;
        std::vector<int> digits;
        // One less than the number of ships, because the ship in play is not in reserve, and at
        // most ten: 25 ships leave 24 in reserve and ten icons.
        int icons;
    } cases[] = {{0, 3, {0}, 2},
                 {1234560, 1, {1, 2, 3, 4, 5, 6, 0}, 0},
                 {20, 4, {2, 0}, 3},
                 {5, 25, {5}, 10}};  // more than ten reserve ships: ten are drawn
    for (const Case& c : cases) {
        state().score = c.score;
        state().ships = c.ships;
        std::vector<int> digits;
        int icons = 0;
        for (const PlacedCall& call : callsIn(list())) {
            if (isDigit(call.address)) {
                // Every digit reports the same point, the place where the score starts, so the
                // value is read from the order of the calls. Leading zeros would show up as extra
                // entries in digits.
                EXPECT_EQ(call.x, 64);
                EXPECT_EQ(call.y, 944);
                digits.push_back(call.address - shapes::kDigit0Address);
            }
            if (call.address == shapes::kShipIconAddress) {
                EXPECT_EQ(call.y, 908);
                ++icons;
            }
        }
        EXPECT_EQ(digits, c.digits) << "score " << c.score;
        EXPECT_EQ(icons, c.icons) << "ships " << c.ships;
    }
}

// Which part of the list an instruction belongs to, in the order the list must keep.
enum Part { Score, Reserve, Rocks, TheSaucer, Shots, TheShip, TheDebris, End };

// The values of Part rise in the order the list must keep, so the test turns each instruction into
// its part and asks whether the result is sorted. Beam positions and the start word belong to no
// part and are passed over.
TEST_F(DisplayListTest, KeepsTheOrderOfItsParts) {
    crowd(state(), 5);
    const std::vector<Instruction> ins = readList(list());
    std::vector<Part> parts;
    for (size_t i = 0; i < ins.size(); ++i) {
        const Instruction& in = ins[i];
        if (in.kind == Instruction::Call) {
            if (isDigit(in.address))
                parts.push_back(Score);
            else if (in.address == shapes::kShipIconAddress)
                parts.push_back(Reserve);
            else if (in.address == 0x929)
                parts.push_back(TheSaucer);
            else if (in.address == shapes::kDebrisAddress)
                parts.push_back(TheDebris);
            else
                parts.push_back(Rocks);
        } else if (in.kind == Instruction::Vector) {
            // Calls and shots are told apart by kind, the ship's strokes by their opcode: 6 is the
            // ship, any other vector a shot.
            parts.push_back(in.opcode == 6 ? TheShip : Shots);
        } else if (in.kind == Instruction::Halt) {
            parts.push_back(End);
        }
    }
    EXPECT_TRUE(std::is_sorted(parts.begin(), parts.end()));
    // A missing part would leave the sequence sorted, so each one has to be found as well.
    for (Part p : {Score, Reserve, Rocks, TheSaucer, Shots, TheShip, TheDebris, End})
        EXPECT_NE(std::find(parts.begin(), parts.end(), p), parts.end()) << "part " << p;
    EXPECT_EQ(std::count(parts.begin(), parts.end(), Shots), 6);
    // Calls with an address not recognised above are counted as rocks, so the exact count also
    // catches stray calls.
    EXPECT_EQ(std::count(parts.begin(), parts.end(), Rocks), 27);
}

// Takes a plain function pointer, which fits isDigit and the two helpers below.
int countCalls(const DisplayList& l, bool (*which)(uint16_t)) {
    int n = 0;
    for (const PlacedCall& c : callsIn(l)) n += which(c.address) ? 1 : 0;
    return n;
}

bool debrisCall(uint16_t a) {
    return a == shapes::kDebrisAddress;
}
// The upper limit is the fourth rock outline; the saucer's 0x929 lies just beyond it and is not
// counted.
bool rockCall(uint16_t a) {
    return a >= 0x8F3 && a <= 0x91A;
}

// A rock takes three words, so 100 extra rocks add 300. The cases raise the load step by step:
// first some debris is lost, then all of it and the score. In the last case 187 rocks alone would
// need 561 words, more than the list holds.
TEST_F(DisplayListTest, NeverPastWord511DebrisGoesFirstThenTheScore) {
    struct Case {
        int extraRocks;  // beyond the 27 the rules allow, to overfill the list
        int debris;
        bool allDebris;
        bool score;
    } cases[] = {{0, 0, true, true},      {0, 100, true, true},    {0, 128, false, true},
                 {100, 10, true, true},   {110, 20, false, true},  {120, 10, false, true},
                 {124, 10, false, false}, {160, 128, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.extraRocks << " extra rocks, " << c.debris << " debris");
        crowd(state(), c.debris);
        for (int i = 0; i < c.extraRocks; ++i) state().rocks.push_back(rockAt(i % 1000, 500));
        const DisplayList l = list();
        const int halt = haltWord(l);
        ASSERT_GE(halt, 0);
        // The list has 512 words, and the halt has to fit into the last one at the latest.
        EXPECT_LE(halt, 511);
        const int debris = countCalls(l, debrisCall);
        // This compares two yes-or-no answers. When not all debris fits, some of it may still be
        // drawn, and the number is left open.
        EXPECT_EQ(debris == c.debris, c.allDebris) << debris << " drawn";
        EXPECT_EQ(countCalls(l, isDigit) > 0, c.score);
        // The score may be left out only when no debris is drawn at all, which fixes the order in
        // which things are given up.
        if (!c.score) {
            EXPECT_EQ(debris, 0);
        }
        // With no more rocks than the rules allow, debris alone must not push out a rock or a
        // shot, however much of it there is.
        if (c.extraRocks == 0) {
            EXPECT_EQ(countCalls(l, rockCall), 27);
            EXPECT_EQ(shotsIn(l).size(), 6u);
        }
    }
}

TEST_F(DisplayListTest, ShipOutlineIsRecognisableInEveryDirection) {
    // The crowded field fills the list with other strokes and calls, none of which may look like
    // the ship's outline.
    crowd(state(), 20);
    for (int d = 0; d < 256; ++d) {
        SCOPED_TRACE(testing::Message() << "direction " << d);
        state().ship.direction = static_cast<uint8_t>(d);
        const std::vector<Instruction> ins = readList(list());
        // The mark of an outline edge: a vector with opcode 6 and brightness 12.
        const auto shipLike = [](const Instruction& in) {
            return in.kind == Instruction::Vector && in.opcode == 6 && in.brightness == 12;
        };
        int pairs = 0, marked = 0;
        size_t first = ins.size();
        for (size_t i = 0; i < ins.size(); ++i) {
            if (!shipLike(ins[i])) continue;
            ++marked;
            first = std::min(first, i);
            // A pair is two edges in a row that both slant, with dx and dy not zero. At least one
            // has to exist in every direction, also where some edges run exactly level or upright.
            if (i > 0 && shipLike(ins[i - 1]) && ins[i].dx && ins[i].dy && ins[i - 1].dx &&
                ins[i - 1].dy)
                ++pairs;
        }
        EXPECT_GE(pairs, 1);
        EXPECT_EQ(marked, 4);  // the four edges; nothing else is drawn that way
        // The outline is drawn from a beam position at (524, 524), scale 0.
        ASSERT_GE(first, 2u);
        // The outline needs two instructions ahead of its first edge: the beam position, then the
        // dark move. The assertion before this line keeps the index from going below zero.
        const Instruction& beam = ins[first - 2];
        ASSERT_EQ(beam.kind, Instruction::Beam);
        EXPECT_EQ(beam.x, 524);
        EXPECT_EQ(beam.y, 524);
        EXPECT_EQ(beam.scale, 0);
        EXPECT_EQ(ins[first - 1].opcode, 6);
        EXPECT_EQ(ins[first - 1].brightness, 0);  // the dark move to the nose
    }
}

TEST_F(DisplayListTest, TheShipPointsWhereItsShotsGo) {
    // The nose lies within a few degrees of the shot direction.
    for (int d = 0; d < 256; ++d) {
        // The 256 directions make a full turn, so one step is about 1.4 degrees and the limit of 3
        // steps below about 4.2.
        const ShipOutline o = shipOutline(static_cast<uint8_t>(d));
        // Stroke 0 leads from the ship's centre to the nose, so its angle is where the ship
        // points. The factor turns radians into direction steps, half a turn being 128.
        const double angle = std::atan2(o[0].dy, o[0].dx) * 128 / M_PI;
        // atan2 gives -128 to 128 while d runs to 255, so the difference can be a full turn off.
        // For d = 200 an exact nose gives -56 and a difference of -256, which the loops below
        // bring back to 0.
        double diff = angle - d;
        while (diff > 128) diff -= 256;
        while (diff < -128) diff += 256;
        EXPECT_LE(std::abs(diff), 3.0) << "direction " << d;
        int sx = 0, sy = 0;
        // Starts at 1 to leave out the dark move. The edges start at the nose and have to end
        // there, or the outline would show a gap.
        for (int i = 1; i < kShipOutlineStrokes; ++i) {
            sx += o[i].dx;
            sy += o[i].dy;
        }
        EXPECT_EQ(sx, 0);  // the edges close the outline
        EXPECT_EQ(sy, 0);
    }
}

// A shot of the ship with 73 frames left is in its first frame and is left out; at 72 it is drawn.
// The saucer's shot is drawn at 72 too, and the ship's shots come first.
TEST_F(DisplayListTest, ShipShotsAreHiddenInTheirFirstFrameSaucerShotsAreNot) {
    state().shipShots = {shotAt(100, 200, 73), shotAt(150, 200, 72)};
    state().saucerShots = {shotAt(200, 200, 72)};
    EXPECT_EQ(shotsIn(list()), (std::vector<ScreenPoint>{{150, 200}, {200, 200}}));
}

// The writer against its plain form on seeded random states, from empty fields to far more than
// 512 words, every score length and every direction: the same 1024 bytes, whatever the buffer
// held before.
TEST(DisplayListWriter, GivesThePlainWritersBytesOnRandomStates) {
    std::mt19937_64 rng(2612);
    const auto uniform = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    for (int round = 0; round < 20000; ++round) {
        GameState s;
        // Mostly what a match holds; one round in eight overflows the list.
        const bool crowded = round % 8 == 7;
        // Up to 200 rocks at three words each make 600 words, enough to overflow the list without
        // any help from the rest.
        for (int64_t i = uniform(0, crowded ? 200 : 27); i > 0; --i) {
            Rock r;
            r.x8 = static_cast<int32_t>(uniform(0, 8191));
            r.y8 = static_cast<int32_t>(uniform(1024, 7167));
            r.size = RockSize(uniform(0, 2));
            r.outline = static_cast<int>(uniform(1, 4));
            s.rocks.push_back(r);
        }
        if (uniform(0, 2) == 0) {
            s.saucer = saucerAt(0, 0, uniform(0, 1) ? SaucerSize::Small : SaucerSize::Large);
            s.saucer->x8 = static_cast<int32_t>(uniform(0, 8191));
            s.saucer->y8 = static_cast<int32_t>(uniform(1024, 7167));
        }
        const auto shot = [&](int maxLife) {
            Shot t;
            t.x8 = static_cast<int32_t>(uniform(0, 8191));
            t.y8 = static_cast<int32_t>(uniform(1024, 7167));
            // The ship's shots get up to 73 frames, so the hidden first frame is among the states
            // tried.
            t.framesLeft = static_cast<int>(uniform(1, maxLife));
            return t;
        };
        for (int64_t i = uniform(0, 4); i > 0; --i) s.shipShots.push_back(shot(73));
        for (int64_t i = uniform(0, crowded ? 40 : 2); i > 0; --i)
            s.saucerShots.push_back(shot(72));
        s.ship.present = uniform(0, 3) != 0;
        s.ship.direction = static_cast<uint8_t>(uniform(0, 255));
        for (int64_t i = uniform(0, crowded ? 128 : 12); i > 0; --i) {
            const int scales[] = {0, 15, 14};
            s.debris.push_back(Debris{static_cast<int>(uniform(0, 1023)),
                                      static_cast<int>(uniform(0, 1023)), scales[uniform(0, 2)],
                                      30});
        }
        // Scores of every length, 0 and the powers of ten among them.
        const int64_t digits = uniform(1, 18);
        // Becomes the smallest number with the chosen count of digits, 1 for one digit and 10^17
        // for 18. Even 10 * top then stays within 64 bits.
        int64_t top = 1;
        for (int64_t i = 1; i < digits; ++i) top *= 10;
        // One round in four takes 0 or top itself, the edge cases for leading zeros and length;
        // the others take anything up to the largest number of that length.
        s.score = uniform(0, 3) == 0 ? top * uniform(0, 1) : uniform(0, 10 * top - 1);
        // Covers no ships at all, none in reserve, and more in reserve than the ten that are
        // drawn.
        s.ships = static_cast<int>(uniform(0, 15));
        const auto frame = static_cast<uint32_t>(uniform(0, 1000));

        DisplayList expected;
        DisplayList got;
        expected.fill(0xA5);
        // The cast keeps the low byte, so round 300 fills with 44. The two buffers start out
        // different in nearly every round, and a byte that the writer forgets to set then shows up
        // in the comparison.
        got.fill(static_cast<uint8_t>(round));
        reference::writeDisplayList(s, frame, expected);
        writeDisplayList(s, frame, got);
        ASSERT_EQ(got, expected) << "round " << round << ": " << s.rocks.size() << " rocks, "
                                 << s.debris.size() << " debris, score " << s.score;
    }
}

}  // namespace
}  // namespace fels::test
