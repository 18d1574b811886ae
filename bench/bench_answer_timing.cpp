// The frame loop's timing work per frame: one arrival, one leave time and one send, on a
// jittery real-time schedule whose arrivals straddle an update, so that its windows are weighed
// and the hold moves as in a real match.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "link/answer_timing.h"

namespace {

void BM_AnswerTimingPerFrame(benchmark::State& state) {
    constexpr int64_t kPeriod = 16'666'667;
    constexpr int kFrames = 1 << 16;
    // Arrivals and echoes made up front: 8 ms down, an echo that lags one or two pings.
    std::mt19937_64 random(1);
    std::uniform_int_distribution<int64_t> jitter(-2'000'000, 2'000'000);
    std::vector<int64_t> at(kFrames);
    std::vector<uint8_t> lag(kFrames);
    for (int n = 0; n < kFrames; ++n) {
        at[n] = n * kPeriod + 8'000'000 + jitter(random);
        lag[n] = static_cast<uint8_t>(1 + (random() & 1));
    }
    AnswerTiming timing;
    int n = 0;
    uint8_t ping = 1;
    for (auto _ : state) {
        const int i = n++ % kFrames;
        timing.frameArrived(at[i] + (n / kFrames) * kFrames * kPeriod, 0,
                            static_cast<uint8_t>(ping - lag[i]));
        const int64_t leave = timing.leaveAt(at[i] + 100'000);
        timing.keysSent(leave, ++ping);
        benchmark::DoNotOptimize(leave);
    }
}
BENCHMARK(BM_AnswerTimingPerFrame);

}  // namespace
