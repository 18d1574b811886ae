// Fuzz target: the player's per-frame path, decodeScreen then AIControl::process, over any
// sequence of frames and lost-frame counts, with one fresh AIControl per input.
//
// Input: chunks of 1025 bytes, each one `lost` byte (0..255) and a 1024-byte display list; a
// short last chunk is padded with zero bytes.
//
// Frames that draw the ship away from (524, 524) are kept from process: the player only ever
// plays a ship at its start position, and its planner asserts that position ("ship.x == 524",
// "ship.y == 524") by design. Such a frame is passed on without its ship (shipPresent cleared,
// rocks, saucer and shots kept), which is what a frame looks like while the ship is away.
#include <algorithm>
#include <cstring>
#include <memory>

#include "ai/ai.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr size_t kChunkBytes = 1 + kVectorRamBytes;

void checkKeys(const KeysPacket& k) {
    FUZZ_CHECK(std::memcmp(k.magic, "zqkeys", 6) == 0);
    FUZZ_CHECK(k.ping == 0);
    FUZZ_CHECK((k.keys & KeysPacket::kAlways) != 0);
    FUZZ_CHECK((k.keys & KeysPacket::kLeft) == 0 || (k.keys & KeysPacket::kRight) == 0);
    constexpr uint8_t kNeverSet = KeysPacket::kButton1 | KeysPacket::kButton4 | 0x20 | 0x80;
    FUZZ_CHECK((k.keys & kNeverSet) == 0);
}

void checkTracks(const TrackState& t, const GameStatus& s, int32_t frameBefore, int lost) {
    FUZZ_CHECK(t.frame == frameBefore + lost + 1);
    FUZZ_CHECK(t.shipPresent == (s.shipPresent ? 1 : 0));
    FUZZ_CHECK(t.rockCount == s.rockCount && t.shotCount == s.shotCount);
    FUZZ_CHECK(t.ship.histlen >= (s.shipPresent ? 1 : 0) && t.ship.histlen <= kHistCapacity);
    for (int i = 0; i < t.rockCount; ++i)
        FUZZ_CHECK(t.rocks[i].path.histlen >= 1 && t.rocks[i].path.histlen <= kHistCapacity);
    for (int i = 0; i < t.shotCount; ++i)
        FUZZ_CHECK(t.shots[i].histlen >= 1 && t.shots[i].histlen <= kHistCapacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Far too large for the stack of a fuzzing thread, and it must start fresh every input.
    const auto control = std::make_unique<AIControl>();
    GameStatus status;
    uint8_t list[kVectorRamBytes];

    for (size_t at = 0; at < size; at += kChunkBytes) {
        const int lost = data[at];
        const size_t listBytes = std::min<size_t>(kVectorRamBytes, size - at - 1);
        std::memcpy(list, data + at + 1, listBytes);
        std::memset(list + listBytes, 0, kVectorRamBytes - listBytes);

        decodeScreen(list, status);
        if (status.shipPresent && (status.shipX != kShipStart.x || status.shipY != kShipStart.y)) {
            status.shipPresent = false;
        }
        const int32_t frameBefore = control->tracks.frame;
        checkKeys(control->process(status, lost));
        checkTracks(control->tracks, status, frameBefore, lost);
    }
    return 0;
}
