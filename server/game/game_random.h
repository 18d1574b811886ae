// The game's random generator: xoshiro256** seeded through splitmix64. Integer-only, so the same
// seed gives the same draws on every platform.
#pragma once

#include <cstdint>

namespace fels {

class Random {
  public:
    explicit Random(uint64_t seed);

    uint64_t next();
    // Uniform in lo..hi, both included; unbiased. Precondition: lo <= hi.
    int uniformInt(int lo, int hi);
    // True with probability p (0 <= p <= 1).
    bool chance(double p);
    // A magnitude uniform in lo..hi with a random sign: never 0 for lo >= 1.
    int signedMagnitude(int lo, int hi);

  private:
    uint64_t s_[4];
};

}  // namespace fels
