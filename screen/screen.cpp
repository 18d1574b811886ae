#include "screen/screen.h"

#include <array>
#include <bit>
#include <cstring>

#include "screen/display_list.h"

// The scan below takes the short vector for the top opcode, and every opcode up to
// kOpLastLongVector for a long vector; the others are above it.
static_assert(kOpShortVector == 15);
static_assert(kOpBeamPosition > kOpLastLongVector && kOpHalt > kOpLastLongVector &&
              kOpCall > kOpLastLongVector && kOpReturn > kOpLastLongVector &&
              kOpJump > kOpLastLongVector);

namespace {

// The list's words are little-endian: on such a machine one load reads a word.
uint16_t wordAt(const uint8_t* vectorRam, int index) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t w;
        std::memcpy(&w, vectorRam + 2 * index, sizeof w);
        return w;
    } else {
        return static_cast<uint16_t>(vectorRam[2 * index] | (vectorRam[2 * index + 1] << 8));
    }
}

// What a call of each subroutine address from kRockType1Address on draws: a rock's outline 1..4,
// kSaucerObject or nothing (0). Calls of other addresses draw nothing the decoder looks for.
constexpr uint8_t kSaucerObject = 5;
constexpr uint16_t kFirstObjectAddress = kRockType1Address;
constexpr int kObjectAddresses = kSaucerAddress - kFirstObjectAddress + 1;
static_assert(kRockType1Address < kRockType2Address && kRockType2Address < kRockType3Address &&
              kRockType3Address < kRockType4Address && kRockType4Address < kSaucerAddress);

consteval std::array<uint8_t, kObjectAddresses> makeCallObjects() {
    std::array<uint8_t, kObjectAddresses> objects{};
    objects[kRockType1Address - kFirstObjectAddress] = 1;
    objects[kRockType2Address - kFirstObjectAddress] = 2;
    objects[kRockType3Address - kFirstObjectAddress] = 3;
    objects[kRockType4Address - kFirstObjectAddress] = 4;
    objects[kSaucerAddress - kFirstObjectAddress] = kSaucerObject;
    return objects;
}

constexpr std::array<uint8_t, kObjectAddresses> kCallObjects = makeCallObjects();

// The ship is the first pair of adjacent ship-like long vectors.
enum class ShipRecogniser { kNone, kCandidate, kFound };

// The recogniser after a long vector, before the ship is found.
ShipRecogniser nextShipState(ShipRecogniser ship, bool shipLike) {
    if (!shipLike) return ShipRecogniser::kNone;
    return ship == ShipRecogniser::kNone ? ShipRecogniser::kCandidate : ShipRecogniser::kFound;
}

// The scan of decodeScreen after the start word, which it has checked. The counts are kept here
// and stored by the caller once, so that no store into the rocks or shots reloads them.
void scanList(const uint8_t* vectorRam, GameStatus& status, int& rockCount, int& shotCount) {
    ShipRecogniser ship = ShipRecogniser::kNone;
    // An object drawn before the list's first beam position is recorded at (0, 0) with scale 0,
    // where the beam would be had nothing placed it.
    int beamX = 0;
    int beamY = 0;
    int scale = 0;
    // A subroutine call: a rock, the saucer or nothing the decoder looks for.
    const auto call = [&](uint16_t w) {
        const unsigned offset = (w & kAddressMask) - kFirstObjectAddress;
        if (offset >= kObjectAddresses) return;
        const int object = kCallObjects[offset];
        if (object == kSaucerObject) {
            status.saucerPresent = true;
            status.saucerX = beamX;
            status.saucerY = beamY;
            status.saucerScale = scale;
        } else if (object != 0 && rockCount < GameStatus::kMaxRocks) {
            // Rocks beyond the capacity are dropped; the scan goes on for ship and saucer.
            status.rocks[rockCount++] = RockInfo{beamX, beamY, object, scale};
        }
    };

    // The list's words from word 1 on, by address: `at` points at the next word. Every word
    // before the last has one after it for a two-word instruction; the last is read apart.
    const uint8_t* at = vectorRam + 2;
    const uint8_t* const last = vectorRam + 2 * (kDisplayListWords - 1);
    while (at < last) {
        const uint16_t w = wordAt(at, 0);
        // Outlines are runs of short vectors: each is passed over with one test.
        if (w >= kOpShortVector << kOpcodeShift) {
            at += 2;
            continue;
        }
        const int opcode = w >> kOpcodeShift;
        if (opcode == kOpCall) {
            call(w);
            at += 2;
            continue;
        }
        if (opcode == kOpBeamPosition) {
            const uint16_t second = wordAt(at, 1);
            at += 4;
            beamY = w & kCoordMask;
            beamX = second & kCoordMask;
            scale = second >> kScaleShift;
            continue;
        }
        if (opcode > kOpLastLongVector) return;  // halt, return or jump

        // Long vector, opcode 0..kOpLastLongVector.
        const uint16_t second = wordAt(at, 1);
        at += 4;
        const bool zeroY = (w & kStepSizeMask) == 0;
        const bool zeroX = (second & kStepSizeMask) == 0;
        const int brightness = second >> kBrightnessShift;
        if (zeroX && zeroY && brightness == kShotBrightness) {
            // Shots beyond the capacity are dropped, but the dot still breaks a ship pair.
            if (shotCount < GameStatus::kMaxShots) {
                status.shots[shotCount++] = Position{beamX, beamY};
            }
        }
        if (ship == ShipRecogniser::kFound) continue;
        ship = nextShipState(
            ship, opcode == kShipOpcode && brightness == kShipBrightness && !zeroX && !zeroY);
        if (ship == ShipRecogniser::kFound) {
            status.shipPresent = true;
            status.shipX = beamX;
            status.shipY = beamY;
        }
    }
    // The last word, when the scan came to it: a two-word instruction there has its second half
    // outside the list and ends the scan unread, so only a call counts.
    if (at == last) {
        const uint16_t w = wordAt(at, 0);
        if (w >> kOpcodeShift == kOpCall) call(w);
    }
}

}  // namespace

void decodeScreen(const uint8_t* vectorRam, GameStatus& status) {
    status.shipPresent = false;
    status.saucerPresent = false;
    int rockCount = 0;
    int shotCount = 0;
    const uint16_t first = wordAt(vectorRam, 0);
    if (first == kStartWordLow || first == kStartWordHigh)
        scanList(vectorRam, status, rockCount, shotCount);
    status.rockCount = rockCount;
    status.shotCount = shotCount;
}
