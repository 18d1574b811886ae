// Rendering and encoding a whole match, as felsview does for a recording.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/game/game.h"
#include "view/encode.h"
#include "view/page.h"
#include "view/render.h"

namespace {

constexpr uint32_t kMatchFrames = 18000;  // five minutes at 60 frames per second

// The lists of a spin-and-fire match, with what the overlay shows.
struct Match {
    std::vector<fels::DisplayList> lists;
    std::vector<fels::view::FrameInfo> infos;
};

const Match& baselineMatch() {
    static const Match m = [] {
        Match match;
        fels::Game game(2024, fels::GameOptions{true});
        for (uint32_t n = 0; n < kMatchFrames; ++n) {
            uint8_t keys = static_cast<uint8_t>(0x50 | (n % 2 ? 0x02 : 0));
            match.infos.push_back({game.frame(), keys, game.stats().score, game.ships()});
            game.writeDisplayList(match.lists.emplace_back());
            game.step(keys);
        }
        return match;
    }();
    return m;
}

void BM_RenderList(benchmark::State& state) {
    const Match& m = baselineMatch();
    std::vector<fels::view::Segment> segs;
    size_t i = 0;
    for (auto _ : state) {
        segs.clear();
        fels::view::renderList(m.lists[i], segs);
        benchmark::DoNotOptimize(segs.data());
        i = (i + 1) % m.lists.size();
    }
}
BENCHMARK(BM_RenderList);

// The whole replay of a five-minute match; counters give its size.
void BM_ReplayPageOfAMatch(benchmark::State& state) {
    const Match& m = baselineMatch();
    size_t pageBytes = 0, streamBytes = 0;
    for (auto _ : state) {
        fels::view::ReplayBuilder builder;
        for (size_t i = 0; i < m.lists.size(); ++i) builder.add(m.infos[i], m.lists[i]);
        std::string page = builder.page();
        pageBytes = page.size();
        streamBytes = builder.streamBytes();
    }
    state.counters["page_bytes"] = static_cast<double>(pageBytes);
    state.counters["stream_bytes"] = static_cast<double>(streamBytes);
    state.counters["frames"] = static_cast<double>(m.lists.size());
}
BENCHMARK(BM_ReplayPageOfAMatch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
