#include "server/game/game_random.h"

#include <cassert>

#include "server/game/splitmix.h"

namespace fels {

namespace {

constexpr uint64_t rotl(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

}  // namespace

Random::Random(uint64_t seed) {
    uint64_t sm = seed;
    for (uint64_t& s : s_) s = splitMix64(sm);
}

uint64_t Random::next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

int Random::uniformInt(int lo, int hi) {
    assert(lo <= hi);
    const uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
    // Draws below 2^64 mod range would favour the low values: reject them.
    const uint64_t reject = (0 - range) % range;
    uint64_t x = next();
    while (x < reject) x = next();
    return static_cast<int>(lo + static_cast<int64_t>(x % range));
}

bool Random::chance(double p) {
    // 53 random bits as a double in [0, 1): exact, so the comparison is the same everywhere.
    return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
}

int Random::signedMagnitude(int lo, int hi) {
    const int magnitude = uniformInt(lo, hi);
    return (next() & 1) ? magnitude : -magnitude;
}

}  // namespace fels
