// Cost of one tracking update on a busy screen. The frames are built beforehand, so the loop
// measures TrackState::update alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ai/ai.h"
#include "tests/ai/track_scene.h"

namespace {

// A cycle of 256 frames taken from frame 100 on, when every shot slot is in use; at the end of
// each cycle the scene jumps back and every track starts anew once (1 update in 256).
constexpr int kCycleFrames = 256;
constexpr int kFirstFrame = 100;

void trackingUpdate(benchmark::State& state) {
    const int rocks = static_cast<int>(state.range(0));
    const int shots = static_cast<int>(state.range(1));
    const scene::Scene sc = scene::busyScene(rocks, shots, kFirstFrame + kCycleFrames, 1);
    std::vector<GameStatus> frames(kCycleFrames);
    for (int i = 0; i < kCycleFrames; ++i) sc.render(kFirstFrame + i, frames[i]);

    auto tracks = std::make_unique<TrackState>();
    for (const GameStatus& gs : frames) tracks->update(gs, 0);  // warm up: tracks in use
    size_t i = 0;
    for (auto _ : state) {
        tracks->update(frames[i], 0);
        benchmark::ClobberMemory();
        if (++i == frames.size()) i = 0;
    }
    state.counters["rocks"] = tracks->rockCount;
    state.counters["shots"] = tracks->shotCount;
}

}  // namespace

// Arguments: rocks, shots on screen. 27 rocks and 6 shots is a busy screen of the game; 100 and
// 10 fill the decoder's capacities.
BENCHMARK(trackingUpdate)->Args({27, 6})->Args({100, 10})->Args({0, 0});
