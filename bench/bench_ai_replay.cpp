// Per-step cost of the player over whole recorded lockstep matches (tests/cross/record_match.sh,
// made at build time): each frame datagram through the frame loop's bookkeeping, decodeScreen
// and AIControl::process, with the player's planner and with the straightforward search side by
// side. The replayed keys must be the recorded ones, step for step.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "link/frame_step.h"
#include "tests/ai/reference_planner.h"
#include "tests/cross/match_replay.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every recorded match, loaded once.
const std::vector<replay::RecordedMatch>& matches(std::string& error) {
    static std::vector<replay::RecordedMatch> all;
    static std::string loadError;
    if (all.empty() && loadError.empty()) {
        for (int seed : replay::kRecordedSeeds) {
            replay::RecordedMatch m;
            if (!replay::loadMatch(replay::recordingPath(seed), m, loadError)) break;
            all.push_back(std::move(m));
        }
    }
    error = loadError;
    return all;
}

// Value at share q (0..1) of the sorted times.
double quantile(const std::vector<double>& sorted, double q) {
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// Mean, median, 99th and 99.9th percentile and maximum of `us` (microseconds) as counters.
void reportPercentiles(benchmark::State& state, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double t : us) sum += t;
    state.counters["count"] = static_cast<double>(us.size());
    state.counters["mean_us"] = sum / static_cast<double>(us.size());
    state.counters["median_us"] = quantile(us, 0.5);
    state.counters["p99_us"] = quantile(us, 0.99);
    state.counters["p999_us"] = quantile(us, 0.999);
    state.counters["max_us"] = us.back();
}

// Each step's time is the least over kPasses replays of all matches, which takes out most of the
// interference of other work on the machine; the percentiles are over all steps of all matches.
constexpr int kPasses = 3;

// straightforward 0: the player's searches; 1: the straightforward planner in place of the
// player's; 2: the straightforward planner, hit and collision tests.
void BM_RecordedMatchStep(benchmark::State& state) {
    const int64_t straightforward = state.range(0);
    const AIControl::Searches plannerOnly = referencePlannerOnly();
    std::string error;
    const auto& all = matches(error);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t steps = 0;
    for (const auto& m : all) steps += m.frames.size();
    std::vector<double> best(steps, 1e9);

    for (auto _ : state) {
        double total = 0;
        for (int pass = 0; pass < kPasses; ++pass) {
            size_t s = 0;
            for (const auto& m : all) {
                auto ai = std::make_unique<AIControl>();
                FrameStep loop(*ai);
                for (size_t n = 0; n < m.frames.size(); ++n, ++s) {
                    const auto t0 = Clock::now();
                    // Each frame answers the keys datagram sent before it, as in the frame loop.
                    loop.nextKeys();
                    if (straightforward == 0) {
                        loop.receive(m.frames[n]);
                    } else {
                        const AIControl::Searches& searches =
                            straightforward == 1 ? plannerOnly : kReferenceSearches;
                        loop.receiveWith(m.frames[n],
                                         [&](const GameStatus& status, int lost, int latency) {
                                             return ai->process(status, lost, latency, searches);
                                         });
                    }
                    const uint8_t keys = loop.keysPacket().keys;
                    const double us =
                        std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                    if (m.answers[n] != replay::kNoAnswer && keys != m.answers[n]) {
                        error = m.name + ": keys differ from the recording at frame " +
                                std::to_string(n);
                        state.SkipWithError(error.c_str());
                        return;
                    }
                    best[s] = std::min(best[s], us);
                    total += us;
                }
            }
        }
        state.SetIterationTime(total * 1e-6 / kPasses);
    }
    reportPercentiles(state, best);
}
BENCHMARK(BM_RecordedMatchStep)
    ->ArgName("straightforward")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One planner call of a recorded match: the target as the control step passed it.
struct PlanCall {
    Target target;
    unsigned char heading;
    int maxTurn;
    int delayFrames;
};

std::vector<PlanCall>* gCapture = nullptr;

Plan capturePlan(const Position& ship, unsigned char heading, const Target& target, int maxTurn,
                 int delayFrames) {
    gCapture->push_back(PlanCall{target, heading, maxTurn, delayFrames});
    static AIControl player;
    return player.planShotTab(ship, heading, target, maxTurn, delayFrames);
}

// Every planner call of every recorded match, in order.
const std::vector<PlanCall>& recordedCalls(std::string& error) {
    static std::vector<PlanCall> calls;
    if (!calls.empty()) return calls;
    const auto& all = matches(error);
    if (!error.empty()) return calls;
    const AIControl::Searches player = referencePlannerOnly();
    const AIControl::Searches capture{capturePlan, player.hits, player.collision};
    gCapture = &calls;
    for (const auto& m : all) {
        auto ai = std::make_unique<AIControl>();
        FrameStep loop(*ai);
        for (const FramePacket& f : m.frames) {
            loop.nextKeys();
            loop.receiveWith(f, [&](const GameStatus& status, int lost, int latency) {
                return ai->process(status, lost, latency, capture);
            });
        }
    }
    gCapture = nullptr;
    return calls;
}

// The planner alone on every call the control step made in the recorded matches: the time of
// each call is the least of three, the percentiles are over all calls.
void BM_RecordedPlannerCall(benchmark::State& state) {
    const bool straightforward = state.range(0) == 1;
    std::string error;
    const auto& calls = recordedCalls(error);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    static AIControl player;
    std::vector<double> best(calls.size(), 1e9);
    for (auto _ : state) {
        double total = 0;
        for (int pass = 0; pass < kPasses; ++pass) {
            for (size_t n = 0; n < calls.size(); ++n) {
                const PlanCall& c = calls[n];
                const auto t0 = Clock::now();
                benchmark::DoNotOptimize(straightforward
                                             ? referencePlanShotTab(kShipStart, c.heading, c.target,
                                                                    c.maxTurn, c.delayFrames)
                                             : player.planShotTab(kShipStart, c.heading, c.target,
                                                                  c.maxTurn, c.delayFrames));
                const double us =
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                best[n] = std::min(best[n], us);
                total += us;
            }
        }
        state.SetIterationTime(total * 1e-6 / kPasses);
    }
    reportPercentiles(state, best);
}
BENCHMARK(BM_RecordedPlannerCall)
    ->ArgName("straightforward")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
