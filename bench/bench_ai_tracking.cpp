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
    // One frame in `dropEvery` is not seen (0: none): the histories carry predicted entries.
    const int dropEvery = static_cast<int>(state.range(2));
    const int lostFrames = dropEvery > 0 ? kCycleFrames / dropEvery : 0;
    const scene::Scene sc =
        scene::busyScene(rocks, shots, kFirstFrame + kCycleFrames + lostFrames, 1);
    struct Step {
        GameStatus gs;
        int lost;
    };
    std::vector<Step> steps(kCycleFrames);
    int f = kFirstFrame;
    for (int i = 0; i < kCycleFrames; ++i) {
        steps[i].lost = dropEvery > 0 && i % dropEvery == dropEvery - 1 ? 1 : 0;
        f += steps[i].lost;
        sc.render(f++, steps[i].gs);
    }

    auto tracks = std::make_unique<TrackState>();
    for (const Step& s : steps) tracks->update(s.gs, s.lost);  // warm up: tracks in use
    size_t i = 0;
    for (auto _ : state) {
        tracks->update(steps[i].gs, steps[i].lost);
        benchmark::ClobberMemory();
        if (++i == steps.size()) i = 0;
    }
    state.counters["rocks"] = tracks->rockCount;
    state.counters["shots"] = tracks->shotCount;
}

}  // namespace

// Arguments: rocks, shots on screen, one frame in N lost (0: none). 27 rocks and 6 shots is a
// busy screen of the game; 100 and 10 fill the decoder's capacities; one frame in 5 is 20 % loss.
BENCHMARK(trackingUpdate)
    ->Args({27, 6, 0})
    ->Args({100, 10, 0})
    ->Args({0, 0, 0})
    ->Args({27, 6, 5})
    ->Args({100, 10, 5});
