// felsmind's parts on a recorded five-minute match (seed 1): the re-run with every step watched,
// the page built from it, the page's mind stream alone, and the re-run with its page as felsmind
// makes them.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "mind/mind_page.h"
#include "mind/rerun.h"
#include "mind/stream.h"

namespace {

std::string recording() {
    return std::string(FELS_RECORDING_DIR) + "/match_seed1.rec";
}

void BM_Rerun(benchmark::State& state) {
    size_t frames = 0;
    for (auto _ : state) {
        const fels::mind::RerunResult r = fels::mind::rerunRecording(recording());
        if (r.status != fels::mind::RerunResult::Status::Complete)
            state.SkipWithError(r.message.c_str());
        frames = r.frames.size();
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["per_frame_us"] = benchmark::Counter(
        static_cast<double>(frames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Rerun)->Unit(benchmark::kMillisecond);

void BM_MindStream(benchmark::State& state) {
    const fels::mind::RerunResult r = fels::mind::rerunRecording(recording());
    size_t bytes = 0;
    for (auto _ : state) {
        fels::mind::MindEncoder encoder;
        std::string stream;
        encoder.head(stream);
        for (const auto& f : r.frames) encoder.frame(f.mind, stream);
        bytes = stream.size();
        benchmark::DoNotOptimize(stream);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MindStream)->Unit(benchmark::kMillisecond);

void BM_MindPage(benchmark::State& state) {
    const fels::mind::RerunResult r = fels::mind::rerunRecording(recording());
    fels::mind::MindPageFigures figures;
    for (auto _ : state) {
        std::string page, error;
        if (!fels::mind::mindPage(recording(), r, page, figures, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(page);
    }
    state.counters["page_bytes"] = static_cast<double>(figures.pageBytes);
    state.counters["mind_bytes"] = static_cast<double>(figures.mindBytes);
}
BENCHMARK(BM_MindPage)->Unit(benchmark::kMillisecond);

// The re-run and its page, with the page's replay part made in a thread beside the re-run (1), as
// felsmind does, or after it (0). Wall time: the point of the thread is the time one waits.
void BM_RerunAndPage(benchmark::State& state) {
    const bool beside = state.range(0) != 0;
    fels::mind::MindPageFigures figures;
    for (auto _ : state) {
        std::optional<fels::mind::ReplayAhead> ahead;
        if (beside) ahead.emplace(recording());
        const fels::mind::RerunResult r = fels::mind::rerunRecording(recording());
        std::string page, error;
        const bool made = beside ? fels::mind::mindPage(*ahead, r, page, figures, error)
                                 : fels::mind::mindPage(recording(), r, page, figures, error);
        if (!made) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(page);
    }
    state.counters["page_bytes"] = static_cast<double>(figures.pageBytes);
}
BENCHMARK(BM_RerunAndPage)
    ->ArgName("beside")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
