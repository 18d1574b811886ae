// Fuzz target: decodeScreen on any display list. Inputs shorter than the 1024-byte list are
// padded with zero bytes (which read as halts), longer ones are cut to it.
//
// Beyond not crashing, every decoded field lies in its documented range, and the result does
// not depend on what the GameStatus held before: only the flags and counts are reset, and no
// field in use may come from an earlier frame.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "screen/screen.h"

namespace {

void checkRanges(const GameStatus& s) {
    FUZZ_CHECK(s.rockCount >= 0 && s.rockCount <= GameStatus::kMaxRocks);
    FUZZ_CHECK(s.shotCount >= 0 && s.shotCount <= GameStatus::kMaxShots);
    if (s.shipPresent) {
        FUZZ_CHECK(s.shipX >= 0 && s.shipX <= 1023 && s.shipY >= 0 && s.shipY <= 1023);
    }
    if (s.saucerPresent) {
        FUZZ_CHECK(s.saucerX >= 0 && s.saucerX <= 1023 && s.saucerY >= 0 && s.saucerY <= 1023);
        FUZZ_CHECK(s.saucerScale >= 0 && s.saucerScale <= 15);
    }
    for (int i = 0; i < s.rockCount; ++i) {
        const RockInfo& r = s.rocks[i];
        FUZZ_CHECK(r.x >= 0 && r.x <= 1023 && r.y >= 0 && r.y <= 1023);
        FUZZ_CHECK(r.type >= 1 && r.type <= 4);
        FUZZ_CHECK(r.scale >= 0 && r.scale <= 15);
    }
    for (int i = 0; i < s.shotCount; ++i) {
        FUZZ_CHECK(s.shots[i].x >= 0 && s.shots[i].x <= 1023);
        FUZZ_CHECK(s.shots[i].y >= 0 && s.shots[i].y <= 1023);
    }
}

bool sameInUse(const GameStatus& a, const GameStatus& b) {
    if (a.shipPresent != b.shipPresent || a.saucerPresent != b.saucerPresent ||
        a.rockCount != b.rockCount || a.shotCount != b.shotCount)
        return false;
    if (a.shipPresent && (a.shipX != b.shipX || a.shipY != b.shipY)) return false;
    if (a.saucerPresent &&
        (a.saucerX != b.saucerX || a.saucerY != b.saucerY || a.saucerScale != b.saucerScale))
        return false;
    for (int i = 0; i < a.rockCount; ++i) {
        const RockInfo& r = a.rocks[i];
        const RockInfo& q = b.rocks[i];
        if (r.x != q.x || r.y != q.y || r.type != q.type || r.scale != q.scale) return false;
    }
    for (int i = 0; i < a.shotCount; ++i)
        if (!(a.shots[i] == b.shots[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t list[kVectorRamBytes] = {};
    std::memcpy(list, data, std::min<size_t>(size, kVectorRamBytes));

    GameStatus fresh;
    decodeScreen(list, fresh);
    checkRanges(fresh);

    // The same list decoded over a status full of another frame's leftovers.
    GameStatus reused;
    reused.shipPresent = reused.saucerPresent = true;
    reused.shipX = reused.shipY = reused.saucerX = reused.saucerY = reused.saucerScale = -7;
    reused.rockCount = GameStatus::kMaxRocks;
    reused.shotCount = GameStatus::kMaxShots;
    for (RockInfo& r : reused.rocks) r = RockInfo{-1, -2, -3, -4};
    for (Position& p : reused.shots) p = Position{-5, -6};
    decodeScreen(list, reused);
    FUZZ_CHECK(sameInUse(fresh, reused));
    return 0;
}
