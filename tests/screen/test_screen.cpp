/*
 * Checks decodeScreen in two ways: against hand-written lists with expected results, and against a
 * second, plain decoder on random lists. In the hand-written cases, words are assembled into 1024
 * bytes, decoded into a status already full of old data, and reduced to the part that flags and
 * counts make valid before being compared. The random test instead keeps two statuses from list to
 * list and compares every field, so a decoder that writes where it should not also fails. The
 * plain scan is therefore the reference for the rules: what ends a list, what makes a shot, and
 * how two vectors make a ship.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "screen/display_list.h"
#include "screen/screen.h"
#include "tests/screen/list_builder.h"

namespace {

using namespace list_builder;

// ---- What a decoding saw ---------------------------------------------------------------------

struct Rock {
    // The cases fill this by position, so the order matters: {300, 700, 2, 15} is a type 2 rock at
    // x 300, y 700 with scale 15.
    int x, y, type, scale;
    friend bool operator==(const Rock&, const Rock&) = default;
};

// The meaningful part of a GameStatus: fields behind a cleared flag or beyond a count are left.
struct Seen {
    // The defaults stand for whatever seen() skips, so two decodings without a ship are equal
    // whatever stale position lies behind the flag. The cases use designated initializers, which
    // C++ requires in declaration order; moving a field here means reordering them there.
    bool ship = false;
    Position shipAt{};
    bool saucer = false;
    Position saucerAt{};
    int saucerScale = 0;
    std::vector<Rock> rocks{};
    std::vector<Position> shots{};
    friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it for both sides of a failed
// EXPECT_EQ, so it must stay in the namespace of Seen.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{ship " << s.ship;
    if (s.ship) *os << " at " << s.shipAt.x << "," << s.shipAt.y;
    *os << "; saucer " << s.saucer;
    if (s.saucer) *os << " at " << s.saucerAt.x << "," << s.saucerAt.y << " s" << s.saucerScale;
    *os << "; rocks";
    for (const Rock& r : s.rocks)
        *os << " (" << r.x << "," << r.y << " t" << r.type << " s" << r.scale << ")";
    *os << "; shots";
    for (const Position& p : s.shots) *os << " (" << p.x << "," << p.y << ")";
    *os << "}";
}

// The counts are used as array bounds without a check, so they must not exceed the capacities of
// the status.
Seen seen(const GameStatus& gs) {
    Seen s;
    s.ship = gs.shipPresent;
    if (s.ship) s.shipAt = {gs.shipX, gs.shipY};
    s.saucer = gs.saucerPresent;
    if (s.saucer) {
        s.saucerAt = {gs.saucerX, gs.saucerY};
        s.saucerScale = gs.saucerScale;
    }
    // Stops at the count: the entries after it still hold the filler from busyStatus() and say
    // nothing about the decoded list.
    for (int i = 0; i < gs.rockCount; ++i) {
        const RockInfo& r = gs.rocks[i];
        s.rocks.push_back({r.x, r.y, r.type, r.scale});
    }
    for (int i = 0; i < gs.shotCount; ++i) s.shots.push_back(gs.shots[i]);
    return s;
}

// A status left full by an earlier frame, so every case also shows that a decoding resets the
// flags and the counts.
GameStatus busyStatus() {
    GameStatus gs;
    gs.shipPresent = gs.saucerPresent = true;
    // Full counts make a missing reset visible: seen() would then return the filler rocks and
    // shots as well, and even a case that expects nothing would fail.
    gs.rockCount = GameStatus::kMaxRocks;
    gs.shotCount = GameStatus::kMaxShots;
    for (RockInfo& r : gs.rocks) r = {1, 2, 3, 4};
    for (Position& p : gs.shots) p = {5, 6};
    return gs;
}

Seen decode(const Words& words) {
    GameStatus gs = busyStatus();
    // The temporary vector from assemble() lives until the end of this full expression, so the
    // pointer stays valid for the whole call. Storing data() in a variable first would leave it
    // dangling.
    decodeScreen(assemble(words).data(), gs);
    return seen(gs);
}

// ---- Cases -----------------------------------------------------------------------------------

struct DecodeCase {
    // Becomes the suffix of the test's name, so it must be unique within its instantiation and
    // made of letters, digits and underscores.
    std::string name;
    Words words;
    Seen expected;
};

// Without this GoogleTest would show the parameter as raw bytes in listings and failures.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// One fixture and one test body serve the three instantiations below; a new case needs only a new
// table entry.
class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Sees) {
    EXPECT_EQ(decode(GetParam().words), GetParam().expected);
}

// Compares equal only if both flags are down and both lists are empty.
const Seen kNothing{};

// The last-word cases count on padTo. A start word and a beam take words 0 to 2, and padding to
// 511 fills up to word 510, so the next word lands in 511, the last. Padding to 509 puts a whole
// ship-like vector in words 509 and 510 and the first half of another in 511. The padding is short
// vectors, which change neither the beam nor a ship pair in progress.
INSTANTIATE_TEST_SUITE_P(
    StartAndEnd, Decode,
    testing::Values(
        DecodeCase{"AllZero", {}, kNothing},
        DecodeCase{"StartThenHalt", Words{kStartWordLow} + kHalt, kNothing},
        DecodeCase{"RockAfterHighStart",
                   kStart + beam(300, 700, 15) + call(kRockType2Address) + kHalt,
                   {.rocks = {{300, 700, 2, 15}}}},
        DecodeCase{"RockAfterLowStart",
                   Words{kStartWordLow} + beam(300, 700, 15) + call(kRockType2Address) + kHalt,
                   {.rocks = {{300, 700, 2, 15}}}},
        // Words are read low byte first: these two bytes swapped would be 0x01E2.
        DecodeCase{"OtherStartWord",
                   Words{0xE202} + beam(300, 700, 15) + call(kRockType2Address) + kHalt, kNothing},
        DecodeCase{
            "ReturnEndsScan",
            kStart + beam(1, 2, 0) + call(kRockType1Address) + kReturn + call(kRockType1Address),
            {.rocks = {{1, 2, 1, 0}}}},
        DecodeCase{
            "JumpEndsScanAndIsNotFollowed",
            kStart + beam(1, 2, 0) + call(kRockType1Address) + kJump + call(kRockType1Address),
            {.rocks = {{1, 2, 1, 0}}}},
        DecodeCase{"HaltEndsScan", kStart + beam(1, 2, 0) + kHalt + call(kSaucerAddress) + dot(15),
                   kNothing},
        DecodeCase{"NoHaltScansToLastWord",
                   padTo(kStart + beam(9, 8, 14), 511) + call(kRockType4Address),
                   {.rocks = {{9, 8, 4, 14}}}},
        // The second word of a two-word instruction in word 511 lies beyond the list: the scan
        // ends there, so this vector cannot complete the ship.
        DecodeCase{"LongVectorInLastWordEndsScan",
                   padTo(kStart + beam(524, 524, 0), 509) + shipLike() + Words{shipLike()[0]},
                   kNothing},
        DecodeCase{"BeamInLastWordEndsScan",
                   padTo(kStart + beam(9, 8, 0) + call(kSaucerAddress), 511) +
                       Words{static_cast<uint16_t>(op(kOpBeamPosition) | 100)},
                   {.saucer = true, .saucerAt = {9, 8}}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// One beam position serves all calls until the next, hence two rocks at (1023, 128). In
// BeamIgnoresBits10And11 the second word is 0xFD2C: the low ten bits give x 300, the top four give
// scale 15, and the two bits between are dropped.
INSTANTIATE_TEST_SUITE_P(
    RocksSaucerBeam, Decode,
    testing::Values(
        DecodeCase{
            "AllRockTypesInDrawingOrder",
            kStart + beam(100, 200, 0) + call(kRockType3Address) + beam(1023, 128, 15) +
                call(kRockType1Address) + call(kRockType4Address) + beam(0, 895, 14) +
                call(kRockType2Address) + kHalt,
            {.rocks = {{100, 200, 3, 0}, {1023, 128, 1, 15}, {1023, 128, 4, 15}, {0, 895, 2, 14}}}},
        DecodeCase{"OtherAddressIgnored",
                   kStart + beam(5, 5, 0) + call(kRockType1Address + 1) + call(kSaucerAddress - 1) +
                       call(0x000) + kHalt,
                   kNothing},
        DecodeCase{"SecondSaucerWins",
                   kStart + beam(100, 200, 14) + call(kSaucerAddress) + beam(300, 400, 15) +
                       call(kSaucerAddress) + kHalt,
                   {.saucer = true, .saucerAt = {300, 400}, .saucerScale = 15}},
        DecodeCase{"BeamIgnoresBits10And11",
                   kStart +
                       Words{static_cast<uint16_t>(op(kOpBeamPosition) | 0x0C00 | 700),
                             static_cast<uint16_t>(0xF000 | 0x0C00 | 300)} +
                       call(kRockType1Address) + kHalt,
                   {.rocks = {{300, 700, 1, 15}}}},
        // Vectors draw from the beam position but do not move the recorded one.
        DecodeCase{"VectorsDoNotMoveBeam",
                   kStart + beam(400, 500, 0) + vec(2, 100, -100, 7) + kShort +
                       call(kRockType1Address) + kHalt,
                   {.rocks = {{400, 500, 1, 0}}}},
        // Before the first beam position an object is recorded at (0, 0) with scale 0.
        DecodeCase{"ObjectsBeforeFirstBeam",
                   kStart + call(kRockType3Address) + call(kSaucerAddress) + dot(15) + kHalt,
                   {.saucer = true, .rocks = {{0, 0, 3, 0}}, .shots = {{0, 0}}}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// Shared by the cases where a pair completes with the beam still at (524, 524); cases that move
// the beam first spell out their own result.
const Seen kShipAt524{.ship = true, .shipAt = {524, 524}};

// A ship needs two ship-like vectors with no other long vector between them.
// AfterBreakThirdPairsWithSecond shows the restart: the first is cancelled by the dot, the second
// opens a new pair and the third completes it. The near misses change one property at a time:
// opcode 5, brightness 11 or 13, or a single zero step.
INSTANTIATE_TEST_SUITE_P(
    ShotsAndShip, Decode,
    testing::Values(
        DecodeCase{"Shot", kStart + beam(100, 200, 0) + dot(15) + kHalt, {.shots = {{100, 200}}}},
        DecodeCase{"ShotWhateverTheSignBits",
                   kStart + beam(100, 200, 0) + Words{0x3000 | 0x0C00, 0xF000 | 0x0C00} + kHalt,
                   {.shots = {{100, 200}}}},
        DecodeCase{"DimDotIsNoShot", kStart + beam(100, 200, 0) + dot(14) + kHalt, kNothing},
        DecodeCase{"ShotNeedsBothStepsZero",
                   kStart + beam(100, 200, 0) + vec(3, 0, 1, 15) + vec(3, -1, 0, 15) + kHalt,
                   kNothing},
        DecodeCase{"Ship", kStart + beam(524, 524, 0) + shipLike() + shipLike() + kHalt,
                   kShipAt524},
        DecodeCase{"ShipWithNegativeStepsAndBit11",
                   kStart + beam(524, 524, 0) +
                       Words{0x6000 | 0x0800 | 0x0400 | 7, 0xC000 | 0x0800 | 9} +
                       vec(kShipOpcode, 1, 1, kShipBrightness) + kHalt,
                   kShipAt524},
        DecodeCase{"ThirdShipLikeVectorChangesNothing",
                   kStart + beam(524, 524, 0) + shipLike() + shipLike() + beam(9, 9, 0) +
                       shipLike() + kHalt,
                   kShipAt524},
        DecodeCase{"LaterPairIgnored",
                   kStart + beam(524, 524, 0) + shipLike() + shipLike() + beam(100, 100, 0) +
                       shipLike() + shipLike() + kHalt,
                   kShipAt524},
        DecodeCase{"ZeroLengthVectorBreaksPair",
                   kStart + beam(524, 524, 0) + shipLike() + dot(0) + shipLike() + kHalt, kNothing},
        // The breaking dot is also a shot.
        DecodeCase{"ShotBreaksPair",
                   kStart + beam(524, 524, 0) + shipLike() + dot(15) + shipLike() + kHalt,
                   {.shots = {{524, 524}}}},
        DecodeCase{
            "AfterBreakThirdPairsWithSecond",
            kStart + beam(524, 524, 0) + shipLike() + dot(0) + shipLike() + shipLike() + kHalt,
            kShipAt524},
        // The ship is placed where the beam is when its pair completes.
        DecodeCase{"BeamAndCallBetweenPair",
                   kStart + beam(524, 524, 0) + shipLike() + beam(600, 610, 3) + call(0x123) +
                       kShort + shipLike() + kHalt,
                   {.ship = true, .shipAt = {600, 610}}},
        DecodeCase{"ZeroXStepEndsCandidate",
                   kStart + beam(524, 524, 0) + shipLike() +
                       vec(kShipOpcode, 20, 0, kShipBrightness) + shipLike() + kHalt,
                   kNothing},
        DecodeCase{"ZeroYStepEndsCandidate",
                   kStart + beam(524, 524, 0) + shipLike() +
                       vec(kShipOpcode, 0, 20, kShipBrightness) + shipLike() + kHalt,
                   kNothing},
        DecodeCase{"OtherOpcodeIsNotShipLike",
                   kStart + beam(524, 524, 0) + vec(5, 20, 20, kShipBrightness) +
                       vec(5, 20, 20, kShipBrightness) + kHalt,
                   kNothing},
        DecodeCase{"OtherBrightnessIsNotShipLike",
                   kStart + beam(524, 524, 0) + vec(kShipOpcode, 20, 20, 11) +
                       vec(kShipOpcode, 20, 20, 13) + kHalt,
                   kNothing}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// ---- Capacities ------------------------------------------------------------------------------

// Rocks beyond the hundredth are dropped, and the scan goes on to find the ship.
TEST(DecodeCapacity, KeepsFirstHundredRocksAndScansOn) {
    // The list takes 323 words: 1 for the start, 3 for each of the 105 rocks, and 7 for the beam,
    // the ship pair and the halt. More rocks must still leave it within 512.
    Words words = kStart;
    Seen expected;
    for (int i = 0; i < 105; ++i) {
        // Each rock gets its own position, so keeping the wrong ones would show. The last one
        // kept, i = 99, is at (99, 901) with scale 3.
        words = words + beam(i, 1000 - i, i % 16) + call(kRockType1Address);
        if (i < GameStatus::kMaxRocks) expected.rocks.push_back({i, 1000 - i, 1, i % 16});
    }
    words = words + beam(524, 524, 0) + shipLike() + shipLike() + kHalt;
    expected.ship = true;
    expected.shipAt = {524, 524};
    EXPECT_EQ(decode(words), expected);
}

// Shots beyond the tenth are dropped; a dropped one still breaks a ship pair.
TEST(DecodeCapacity, KeepsFirstTenShotsAndDroppedDotsStillBreakPairs) {
    Words words = kStart;
    Seen expected;
    for (int i = 0; i < 10; ++i) {
        words = words + beam(10 * i, 300, 0) + dot(15);
        expected.shots.push_back({10 * i, 300});
    }
    // The first dot here is the eleventh shot: it is not stored, yet it must cancel the ship-like
    // vector before it, and the second dot does the same to the next. The saucer call at the end
    // proves that the scan went on with the shots full.
    words = words + beam(524, 524, 0) + shipLike() + dot(15) + shipLike() + dot(15) +
            call(kSaucerAddress) + kHalt;
    expected.saucer = true;
    expected.saucerAt = {524, 524};
    EXPECT_EQ(decode(words), expected);
}

// ---- Against the word-by-word scan ---------------------------------------------------------

// The decoder as a plain scan: one word at a time by index, each low byte first, the opcodes
// tried in turn, the rock outline by a switch and the counts kept in the status.
void scanWordByWord(const uint8_t* ram, GameStatus& status) {
    // The index counts words, not bytes, and must stay below 512. Bytes 0x2C, 0x31 give 0x312C.
    const auto word = [&](int i) {
        return static_cast<uint16_t>(ram[2 * i] | ram[2 * i + 1] << 8);
    };
    // Comes before the start word is checked, so a list with another start word reports an empty
    // screen instead of the previous one. Positions and array entries are deliberately left alone,
    // as expectSameStatus compares them too.
    status.shipPresent = false;
    status.saucerPresent = false;
    status.rockCount = 0;
    status.shotCount = 0;
    if (word(0) != kStartWordLow && word(0) != kStartWordHigh) return;
    // Only long vectors change this. Calls, short vectors and beam positions leave it as it is, so
    // they may stand between the two halves of a pair.
    int shipState = 0;  // 0 none, 1 one ship-like vector just before, 2 found
    int beamX = 0;
    int beamY = 0;
    int scale = 0;
    // Word 0 is the start word. Each path through the body either returns or moves i past the
    // whole instruction, so an operand word is never taken for an opcode.
    for (int i = 1; i < kDisplayListWords;) {
        const uint16_t w = word(i);
        const int opcode = w >> kOpcodeShift;
        // Only the opcode counts; the low twelve bits are ignored, and a jump ends the scan like a
        // halt.
        if (opcode == kOpHalt || opcode == kOpReturn || opcode == kOpJump) return;
        if (opcode == kOpShortVector) {
            ++i;
            continue;
        }
        if (opcode == kOpCall) {
            const int address = w & kAddressMask;
            // Zero means that the address is no rock, which leaves it to be tried as the saucer.
            int type = 0;
            switch (address) {
                case kRockType1Address:
                    type = 1;
                    break;
                case kRockType2Address:
                    type = 2;
                    break;
                case kRockType3Address:
                    type = 3;
                    break;
                case kRockType4Address:
                    type = 4;
                    break;
                default:
                    break;
            }
            if (type != 0) {
                // A full array drops the rock but not the rest of the list, since a ship or saucer
                // may still follow.
                if (status.rockCount < GameStatus::kMaxRocks)
                    status.rocks[status.rockCount++] = RockInfo{beamX, beamY, type, scale};
            } else if (address == kSaucerAddress) {
                // Overwrites an earlier saucer, so the last call in the list wins.
                status.saucerPresent = true;
                status.saucerX = beamX;
                status.saucerY = beamY;
                status.saucerScale = scale;
            }
            ++i;
            continue;
        }
        // At word 511 there is no second word: 511 + 1 reaches 512, and reading on would go past
        // the 1024 bytes. The incomplete instruction has no effect.
        if (i + 1 >= kDisplayListWords) return;
        const uint16_t second = word(i + 1);
        // Advances before the instruction is handled because the beam branch leaves by continue.
        i += 2;
        if (opcode == kOpBeamPosition) {
            beamY = w & kCoordMask;
            beamX = second & kCoordMask;
            scale = second >> kScaleShift;
            continue;
        }
        // The mask leaves out the sign and bit 11, so a step word with low bits 0x0C00 still
        // counts as zero.
        const bool zeroY = (w & kStepSizeMask) == 0;
        const bool zeroX = (second & kStepSizeMask) == 0;
        const int brightness = second >> kBrightnessShift;
        // The opcode is not tested, so a long vector of any opcode can be a shot. There is no
        // continue here: a shot, stored or dropped, must also reach the pair logic below and break
        // a pair.
        if (zeroX && zeroY && brightness == kShotBrightness &&
            status.shotCount < GameStatus::kMaxShots)
            status.shots[status.shotCount++] = Position{beamX, beamY};
        const bool shipLike =
            opcode == kShipOpcode && brightness == kShipBrightness && !zeroX && !zeroY;
        // State 2 matches neither branch, which makes the first completed pair final and later
        // vectors harmless to it.
        if (shipState == 0 && shipLike) {
            shipState = 1;
        } else if (shipState == 1) {
            if (shipLike) {
                status.shipPresent = true;
                // Takes the beam as it is now, not as it was at the first vector: a beam to (600,
                // 610) between the two places the ship there.
                status.shipX = beamX;
                status.shipY = beamY;
                shipState = 2;
            } else {
                // Back to none, so the next ship-like vector opens a new pair.
                shipState = 0;
            }
        }
    }
}

// Every field, also those behind a cleared flag or beyond a count: what a decoding leaves alone
// must stay as the frame before left it.
void expectSameStatus(const GameStatus& a, const GameStatus& b) {
    // A failed ASSERT returns from this function only, so a caller that loops must check
    // HasFatalFailure itself to stop.
    ASSERT_EQ(a.shipPresent, b.shipPresent);
    ASSERT_EQ(a.shipX, b.shipX);
    ASSERT_EQ(a.shipY, b.shipY);
    ASSERT_EQ(a.saucerPresent, b.saucerPresent);
    ASSERT_EQ(a.saucerX, b.saucerX);
    ASSERT_EQ(a.saucerY, b.saucerY);
    ASSERT_EQ(a.saucerScale, b.saucerScale);
    ASSERT_EQ(a.rockCount, b.rockCount);
    ASSERT_EQ(a.shotCount, b.shotCount);
    // Runs to the capacity, not to the count, to catch a write into an entry beyond it.
    for (int i = 0; i < GameStatus::kMaxRocks; ++i) {
        ASSERT_EQ(a.rocks[i].x, b.rocks[i].x) << i;
        ASSERT_EQ(a.rocks[i].y, b.rocks[i].y) << i;
        ASSERT_EQ(a.rocks[i].type, b.rocks[i].type) << i;
        ASSERT_EQ(a.rocks[i].scale, b.rocks[i].scale) << i;
    }
    for (int i = 0; i < GameStatus::kMaxShots; ++i) ASSERT_EQ(a.shots[i], b.shots[i]) << i;
}

// The decoder against the plain scan on seeded random lists: instructions of every opcode with
// the fields that matter drawn near the values that tell objects apart (object addresses and
// their neighbours, zero steps, the shot's and the ship's brightness, the ship's opcode), runs
// of short vectors, lists that end at every kind of word or run to the last one, more rocks and
// shots than the capacities, and other start words. Each decoding starts from what the one
// before left.
TEST(DecodeDifferential, SameStatusAsTheWordByWordScan) {
    // The fixed seed gives the same lists on each run of a build, so the list number in a failure
    // is enough to find it again.
    std::mt19937 rng(0xDEC0u);
    // Both ends are included: draw(-1, 1) adds 0, 1 or 2 to -1. The cast to int comes before the
    // addition so that a negative lo works.
    const auto draw = [&](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
    const uint16_t addresses[] = {kRockType1Address, kRockType2Address, kRockType3Address,
                                  kRockType4Address, kSaucerAddress};
    GameStatus fast;
    GameStatus plain;
    // These totals guard the test itself: comparing lists that hold hardly any objects would pass
    // without proving much.
    long rocks = 0;
    long shots = 0;
    long ships = 0;
    for (int list = 0; list < 20000; ++list) {
        SCOPED_TRACE(list);
        // One list in fifty gets a random start word, and the next line replaces half of those, so
        // about one in a hundred keeps it. The others split between the two valid start words.
        Words w{draw(0, 49) == 0 ? static_cast<uint16_t>(rng()) : kStart[0]};
        if (draw(0, 1) == 0) w[0] = kStartWordLow;
        const int length = draw(0, 3) == 0 ? kDisplayListWords : draw(1, kDisplayListWords);
        // Zero, in a third of the lists, means that no end word is drawn below. Otherwise a larger
        // value makes ends rarer: up to 99 the later test always passes, at 2000 it passes about
        // one time in twenty.
        const int endEvery = draw(0, 2) == 0 ? 0 : draw(20, 2000);  // halt, return, jump
        while (static_cast<int>(w.size()) < length) {
            const int what = draw(0, 99);
            if (what < 25) {
                // Parentheses matter here: they ask for that many copies, whereas braces would
                // list two words.
                w = w + Words(static_cast<size_t>(draw(1, 12)), kShort[0]);
            } else if (what < 45) {
                const int pick = draw(0, 9);
                // Of ten picks, five are the exact object addresses, three are at most one away
                // from such an address, and two are anywhere in the address range.
                const uint16_t a = pick < 5 ? addresses[pick]
                                   : pick < 8
                                       ? static_cast<uint16_t>(addresses[draw(0, 4)] + draw(-1, 1))
                                       : static_cast<uint16_t>(draw(0, kAddressMask));
                w = w + call(a);
            } else if (what < 65) {
                w = w + Words{static_cast<uint16_t>(op(kOpBeamPosition) | (rng() & 0xFFF)),
                              static_cast<uint16_t>(rng())};
            } else if (what < 90) {
                const int opcode = draw(0, 3) == 0 ? kShipOpcode : draw(0, kOpLastLongVector);
                // Gives the shot's and the ship's brightness a third of the vectors each, and any
                // brightness to the rest. Uniform draws would seldom produce either object.
                const int brightness = draw(0, 2) == 0   ? kShotBrightness
                                       : draw(0, 1) == 0 ? kShipBrightness
                                                         : draw(0, 15);
                // Half of the steps have size zero with random bits 10 and 11, so zero has to be
                // recognised whatever those bits are.
                const auto stepWord = [&] {
                    return static_cast<uint16_t>(draw(0, 1) == 0 ? (rng() & 0xC00)
                                                                 : (rng() & 0xFFF));
                };
                w = w + Words{static_cast<uint16_t>(op(opcode) | stepWord()),
                              static_cast<uint16_t>(brightness << kBrightnessShift | stepWord())};
            } else if (what < 98) {
                // Whole ship-like vectors are added on their own so that two often come close
                // enough together to pair.
                w = w + shipLike();
            } else if (endEvery > 0 && draw(0, endEvery) < 100) {
                const uint16_t ends[] = {kHalt[0], kReturn[0], kJump[0]};
                // Random operand bits are added because the opcode alone must end the scan. When
                // no end is drawn, this pass adds nothing and the loop draws again.
                w = w + Words{static_cast<uint16_t>(ends[draw(0, 2)] | (rng() & 0xFFF))};
            }
        }
        // The last piece may run past the chosen length. Cutting at 512 keeps within what
        // assemble() accepts and can leave half of a two-word instruction in the last word, which
        // is a case worth having.
        w.resize(std::min(w.size(), static_cast<size_t>(kDisplayListWords)));
        const std::vector<uint8_t> bytes = assemble(w);
        decodeScreen(bytes.data(), fast);
        scanWordByWord(bytes.data(), plain);
        expectSameStatus(fast, plain);
        // Stops at the first list that differs, as the statuses carry over and later mismatches
        // could be mere echoes of it.
        if (testing::Test::HasFatalFailure()) return;
        rocks += fast.rockCount;
        shots += fast.shotCount;
        ships += fast.shipPresent;
    }
    // Floors rather than exact totals, so the mix of instructions can be tuned; a change that
    // falls below one has made the lists too poor in that object.
    EXPECT_GT(rocks, 100000);
    EXPECT_GT(shots, 10000);
    EXPECT_GT(ships, 1000);
}

}  // namespace
