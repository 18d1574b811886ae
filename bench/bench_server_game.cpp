// The server's frame computation alone: step and display list over a seeded 18,000-frame game
// played by spinning and firing.
#include <benchmark/benchmark.h>

#include "server/game/game.h"

namespace {

constexpr int kMatchFrames = 18000;

void BM_ServerGameFrame(benchmark::State& state) {
    fels::DisplayList list{};
    for (auto _ : state) {
        fels::Game game(2024, fels::GameOptions{true});
        for (int f = 0; f < kMatchFrames; ++f) {
            // Left held every frame, fire pressed every other frame.
            game.step(static_cast<uint8_t>(0x50 | (game.frame() % 2 ? 0x02 : 0)));
            game.writeDisplayList(list);
            benchmark::DoNotOptimize(list.data());
        }
        benchmark::ClobberMemory();
    }
    // Seconds per frame.
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kMatchFrames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ServerGameFrame)->Unit(benchmark::kMillisecond);

}  // namespace
