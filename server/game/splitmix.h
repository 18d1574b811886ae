// splitmix64, the one 64-bit mixer of the server side and of felsarena: seeds the game's
// generator, draws the network faults, the timed link's jitter and the bootstrap resamples.
// Header-only, so that a user needs no link to the game's rules.
#pragma once

#include <cstdint>

namespace fels {

// One step: advances `state` by the golden-ratio increment and returns its mixed value.
constexpr uint64_t splitMix64(uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace fels
