#include "screen/screen.h"

#include <bit>
#include <cstring>

#include "screen/display_list.h"

// The dispatch below treats every opcode not named otherwise as a long vector.
static_assert(kOpLastLongVector + 1 == kOpBeamPosition && kOpShortVector == 15);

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

int rockType(uint16_t address) {
    switch (address) {
        case kRockType1Address:
            return 1;
        case kRockType2Address:
            return 2;
        case kRockType3Address:
            return 3;
        case kRockType4Address:
            return 4;
        default:
            return 0;
    }
}

// The ship is the first pair of adjacent ship-like long vectors.
enum class ShipRecogniser { kNone, kCandidate, kFound };

}  // namespace

void decodeScreen(const uint8_t* vectorRam, GameStatus& status) {
    status.shipPresent = false;
    status.saucerPresent = false;
    status.rockCount = 0;
    status.shotCount = 0;

    const uint16_t first = wordAt(vectorRam, 0);
    if (first != kStartWordLow && first != kStartWordHigh) return;

    ShipRecogniser ship = ShipRecogniser::kNone;
    // An object drawn before the list's first beam position is recorded at (0, 0) with scale 0,
    // where the beam would be had nothing placed it.
    int beamX = 0;
    int beamY = 0;
    int scale = 0;

    for (int i = 1; i < kDisplayListWords;) {
        const uint16_t w = wordAt(vectorRam, i);
        const int opcode = w >> kOpcodeShift;

        if (opcode == kOpHalt || opcode == kOpReturn || opcode == kOpJump) return;
        if (opcode == kOpShortVector) {
            ++i;
            continue;
        }
        if (opcode == kOpCall) {
            const uint16_t address = w & kAddressMask;
            if (const int type = rockType(address); type != 0) {
                // Rocks beyond the capacity are dropped; the scan goes on for ship and saucer.
                if (status.rockCount < GameStatus::kMaxRocks) {
                    status.rocks[status.rockCount++] = RockInfo{beamX, beamY, type, scale};
                }
            } else if (address == kSaucerAddress) {
                status.saucerPresent = true;
                status.saucerX = beamX;
                status.saucerY = beamY;
                status.saucerScale = scale;
            }
            ++i;
            continue;
        }

        // Beam position or long vector: two words. One starting in the last word has its second
        // half outside the list, so it ends the scan unread.
        if (i + 1 >= kDisplayListWords) return;
        const uint16_t second = wordAt(vectorRam, i + 1);
        i += 2;

        if (opcode == kOpBeamPosition) {
            beamY = w & kCoordMask;
            beamX = second & kCoordMask;
            scale = second >> kScaleShift;
            continue;
        }

        // Long vector, opcode 0..kOpLastLongVector.
        const bool zeroY = (w & kStepSizeMask) == 0;
        const bool zeroX = (second & kStepSizeMask) == 0;
        const int brightness = second >> kBrightnessShift;
        if (zeroX && zeroY && brightness == kShotBrightness) {
            // Shots beyond the capacity are dropped, but the dot still breaks a ship pair.
            if (status.shotCount < GameStatus::kMaxShots) {
                status.shots[status.shotCount++] = Position{beamX, beamY};
            }
        }
        const bool shipLike =
            opcode == kShipOpcode && brightness == kShipBrightness && !zeroX && !zeroY;
        switch (ship) {
            case ShipRecogniser::kNone:
                if (shipLike) ship = ShipRecogniser::kCandidate;
                break;
            case ShipRecogniser::kCandidate:
                if (shipLike) {
                    status.shipPresent = true;
                    status.shipX = beamX;
                    status.shipY = beamY;
                    ship = ShipRecogniser::kFound;
                } else {
                    ship = ShipRecogniser::kNone;
                }
                break;
            case ShipRecogniser::kFound:
                break;
        }
    }
}
