#include "server/net/faults.h"

#include <cmath>

#include "server/game/splitmix.h"
#include "server/net/net_constants.h"

namespace fels {

namespace {
// Any fixed odd constant: it only separates the fault stream from whatever the game derives
// from the same seed.
constexpr uint64_t kFaultStreamSalt = 0x6a09e667f3bcc909ULL;
}  // namespace

FaultSource::FaultSource(uint64_t matchSeed, const FaultOptions& options)
    : state_(matchSeed ^ kFaultStreamSalt), options_(options) {
    next();  // one mixing round, so that neighbouring seeds start far apart
}

uint64_t FaultSource::next() {
    return splitMix64(state_);
}

bool FaultSource::chance(uint32_t ppm) {
    return next() % kPpmOne < ppm;
}

FaultDraw FaultSource::draw() {
    // With every fault off nothing reads the stream, so it need not move on.
    if ((options_.dropPpm | options_.dupPpm | options_.swapPpm) == 0) return FaultDraw{};
    FaultDraw d;
    d.drop = chance(options_.dropPpm);
    d.dup = chance(options_.dupPpm);
    d.swap = chance(options_.swapPpm);
    return d;
}

uint32_t probabilityToPpm(double p) {
    return static_cast<uint32_t>(std::lround(p * kPpmOne));
}

double ppmToProbability(uint32_t ppm) {
    return static_cast<double>(ppm) / kPpmOne;
}

}  // namespace fels
