// Fault injection: which frames are dropped, duplicated or swapped, and how late keys act.
//
// The draws come from a generator of their own, seeded from the match seed through a fixed
// mixing step, never from the game's generator: the game makes the same draws with and
// without faults, and the same seed and options give the same faults. Every frame takes
// exactly three draws (drop, dup, swap, in this order) whatever they decide, so one fault
// never shifts the draws of the next; with all three off, no draw at all.
#pragma once

#include <cstdint>

namespace fels {

struct FaultOptions {
    uint32_t dropPpm = 0;  // probabilities in parts per million
    uint32_t dupPpm = 0;
    uint32_t swapPpm = 0;
    uint32_t keysDelayFrames = 0;  // keys are applied this many frames late
    // A slow uplink: each keys datagram reaches the game this many frames after it arrived,
    // and the frames echo the ping of the newest one that has reached it.
    uint32_t latencyFrames = 0;
};

struct FaultDraw {
    bool drop = false;
    bool dup = false;
    bool swap = false;
};

class FaultSource {
  public:
    FaultSource(uint64_t matchSeed, const FaultOptions& options);
    FaultDraw draw();

  private:
    uint64_t next();  // splitmix64
    bool chance(uint32_t ppm);

    uint64_t state_;
    FaultOptions options_;
};

// Probability 0..1 in parts per million, rounded to the nearest, and back.
uint32_t probabilityToPpm(double p);
double ppmToProbability(uint32_t ppm);

}  // namespace fels
