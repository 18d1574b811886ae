// Cost of one control step, and of one planner search, against the 16.7 ms of a game frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>

#include "ai/ai.h"
#include "tests/ai/reference_planner.h"
#include "tests/ai/scripted_game.h"
#include "tests/ai/target_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

// The control step with the player's searches (0), with the straightforward planner in place of
// the player's (1), or with the straightforward planner, hit and collision tests (2), for
// figures side by side.
KeysPacket step(AIControl& ai, const GameStatus& gs, int64_t straightforward) {
    static const AIControl::Searches plannerOnly = referencePlannerOnly();
    if (straightforward == 1) return ai.process(gs, 0, 0, plannerOnly);
    if (straightforward == 2) return ai.process(gs, 0, 0, kReferenceSearches);
    return ai.process(gs, 0);
}

GameStatus shipOnly() {
    GameStatus gs;
    gs.shipPresent = true;
    gs.shipX = kShipStart.x;
    gs.shipY = kShipStart.y;
    return gs;
}

// Rocks drifting in straight lines over the playfield; frame f shows them f frames on.
struct Drift {
    int x8, y8, vx, vy, scale, type;
};

void placeDrift(GameStatus& gs, const Drift* rocks, int count, int frame) {
    gs.rockCount = count;
    for (int i = 0; i < count; ++i) {
        const Drift& d = rocks[i];
        const int x = (((d.x8 + d.vx * frame) / 8) % 1024 + 1024) % 1024;
        const int y = ((((d.y8 + d.vy * frame) / 8 - 128) % 768) + 768) % 768 + 128;
        gs.rocks[i] = RockInfo{x, y, d.type, d.scale};
    }
}

void BM_ProcessEmptyScreen(benchmark::State& state) {
    static AIControl ai;
    const GameStatus gs = shipOnly();
    for (auto _ : state) benchmark::DoNotOptimize(ai.process(gs, 0));
}
BENCHMARK(BM_ProcessEmptyScreen);

// Eight rocks of all sizes drift; a plan is held (turning), so no search runs: tracking,
// calibration and the opportunistic test on every eligible rock.
void BM_ProcessPlanHeld(benchmark::State& state) {
    static const Drift rocks[] = {
        {8 * 100, 8 * 200, 13, 7, 0, 1},   {8 * 900, 8 * 300, -9, 11, 0, 2},
        {8 * 300, 8 * 800, 5, -14, 15, 3}, {8 * 700, 8 * 150, -17, 3, 15, 4},
        {8 * 50, 8 * 600, 21, -6, 14, 1},  {8 * 1000, 8 * 850, -4, -19, 14, 2},
        {8 * 400, 8 * 400, 10, 10, 0, 3},  {8 * 600, 8 * 700, -12, -8, 15, 1},
    };
    static AIControl ai;
    ai.tracks.frame = 10000;
    GameStatus gs = shipOnly();
    int frame = 0;
    for (int i = 0; i < 80; ++i) {
        placeDrift(gs, rocks, 8, frame++);
        ai.process(gs, 0);
    }
    ai.plan.turn = INT_MAX / 2;  // never done within the run
    ai.plan.waitFrames = 0;
    ai.plan.fireFrames = 1;
    ai.plan.valid = true;
    for (auto _ : state) {
        placeDrift(gs, rocks, 8, frame++);
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(ai.process(gs, 0));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(BM_ProcessPlanHeld)->UseManualTime();

// 27 rocks, all eligible, no plan held, every search run. All rocks close on the ship, each one
// nearer than the one before in slot order, so the most urgent rock search runs the planner with
// the full reach on every rock; the nearest rock, in the last slot, can be hit by no search (a
// drawing scale without a radius leaves its radius 0), so the cheapest rock search runs on every
// rock again.
//   rocks 0: every rock without a radius: 54 full searches, none finding a plan (the player's
//            planner gives up at once on a radius of 0).
//   rocks 1: large rocks: 27 full searches that find plans, then 27 more, each bounded by the
//            cheapest plan found so far (the first of them by none).
//   rocks 2: the same with small rocks.
//   straightforward 1: the straightforward planner in place of the player's; 2: the planner and
//                      the quick tests.
void BM_ProcessWorstCase(benchmark::State& state) {
    constexpr int kRocks = 27;
    const int kind = static_cast<int>(state.range(0));
    // Drawing scale 14 is the small rock; 5 has no radius of its own.
    const int8_t scale = kind == 0 ? 5 : kind == 1 ? kLargeRockScale : 14;
    const int64_t straightforward = state.range(1);
    // On the four axes through the ship, 3 units a frame straight at it, 10 units nearer in each
    // later slot: the same speed for all, so the frames to collision fall strictly.
    constexpr int kDir[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    Drift rocks[kRocks];
    for (int i = 0; i < kRocks; ++i) {
        const int dist = 340 - 10 * i;
        const int* d = kDir[i % 4];
        rocks[i] = Drift{8 * (kShipStart.x + dist * d[0]),
                         8 * (kShipStart.y + dist * d[1]),
                         -24 * d[0],
                         -24 * d[1],
                         scale,
                         1 + i % 4};
    }
    // Already within reach and standing still.
    rocks[kRocks - 1] = Drift{8 * (kShipStart.x + 40), 8 * kShipStart.y, 0, 0, 5, 1};

    static AIControl prepared;
    prepared = AIControl();
    prepared.tracks.frame = 100000;
    GameStatus gs = shipOnly();
    for (int f = 0; f < 8; ++f) {
        placeDrift(gs, rocks, kRocks, f);
        prepared.process(gs, 0);
    }
    prepared.plan = Plan();
    for (int i = 0; i < kRocks; ++i) prepared.tracks.rocks[i].lastAimFrame = 0;
    placeDrift(gs, rocks, kRocks, 8);

    static AIControl ai;
    double worst = 0;
    for (auto _ : state) {
        ai = prepared;
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(step(ai, gs, straightforward));
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        if (s > worst) worst = s;
    }
    if (ai.plan.valid != (kind != 0))
        state.SkipWithError("not the intended outcome of the searches");
    state.counters["max_ms"] = worst * 1e3;
}
BENCHMARK(BM_ProcessWorstCase)
    ->ArgNames({"rocks", "straightforward"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The copy that each worst-case iteration makes before its timed step.
void BM_CopyAIControl(benchmark::State& state) {
    static AIControl from;
    static AIControl to;
    for (auto _ : state) {
        to = from;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyAIControl);

// A played game: rocks split when hit, a saucer crosses, own shots calibrate the heading.
void BM_ProcessScriptedGame(benchmark::State& state) {
    static AIControl ai;
    ai = AIControl();
    const int64_t straightforward = state.range(0);
    ScriptedGame game(11, 6);
    uint8_t keys = KeysPacket::kAlways;
    double worst = 0;
    for (auto _ : state) {
        const GameStatus& gs = game.play(keys);
        const auto t0 = Clock::now();
        keys = step(ai, gs, straightforward).keys;
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        if (s > worst) worst = s;
    }
    state.counters["max_ms"] = worst * 1e3;
}
BENCHMARK(BM_ProcessScriptedGame)
    ->ArgName("straightforward")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One search with the full reach of 101 rows: target 0 a large rock the planner meets, 1 a
// target it cannot hit (radius 0), 2 a small rock, 3 a large rock no row within reach meets
// (it lies behind the ship, 60 to 110 steps away).
void BM_PlanShotTab(benchmark::State& state) {
    static AIControl ai;
    const int radius[] = {31, 0, 7, 31};
    const Position at = state.range(0) == 3 ? Position{300, 650} : Position{700, 650};
    const Target t = targetAt(at, -11, 6, radius[state.range(0)]);
    const bool straightforward = state.range(1) == 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(straightforward ? referencePlanShotTab(kShipStart, 17, t, 99)
                                                 : ai.planShotTab(kShipStart, 17, t, 99));
    }
}
BENCHMARK(BM_PlanShotTab)
    ->ArgNames({"target", "straightforward"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
