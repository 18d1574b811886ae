// The score the player keeps over a timed, jittery network: felsarena's timed link at every
// one-way delay of a range (both ways alike), each on the same seeds, with the median score as
// a share of the median over an undelayed link (delay and jitter 0), and the late and
// overwritten answers as shares of the frames played. `make sweep` runs it; `jitter_sweep
// --help` lists the options.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "arena/runner.h"
#include "arena/stats.h"
#include "cli/options.h"
#include "cli/seeds.h"
#include "cli/version.h"

namespace {

// Measures one baseline and then a series of delays, all with the same seeds, frame count and
// player step. main fills a single RunOptions and changes only its link between runs; play turns
// each run into a Point, which main prints relative to the baseline's median. The baseline has to
// be played before the jitter and delays are written into those shared options. The lowest share
// and the highest overwritten share are carried along for the closing line.
struct Point {
    double medianScore = 0;
    double lateShare = 0;
    double overwrittenShare = 0;
};

// The shares are pooled over all matches, so longer matches weigh more: 180 late answers in 18000
// frames and none in 6000 give 180 / 24000, or 0.75 %, not the 0.5 % that averaging the two
// matches would give.
Point play(const arena::RunOptions& run) {
    const std::vector<arena::MatchLine> lines = arena::playSeeds(run, [](const auto&) {});
    std::vector<double> scores;
    int64_t frames = 0, late = 0, overwritten = 0;
    for (const arena::MatchLine& l : lines) {
        scores.push_back(static_cast<double>(l.score));
        frames += l.framesPlayed;
        late += l.lateAnswers;
        overwritten += l.answersOverwritten;
    }
    // At least 1, so that a run without any frames played yields shares of 0 instead of a division
    // by zero.
    const double f = static_cast<double>(std::max<int64_t>(1, frames));
    return {arena::median(scores), late / f, overwritten / f};
}

}  // namespace

int main(int argc, char** argv) {
    cli::SeedRange seeds{1, 200};
    uint64_t frames = fels::kDefaultMatchFrames;
    double jitter = 2, from = 0, to = 35, stepMs = 0.5;
    double stepTime = arena::kDefaultStepNs / static_cast<double>(fels::kNanosPerMs);
    int64_t jobs = 0;
    cli::Parser p("jitter_sweep", "[options]",
                  "Plays felsarena's timed link at every one-way delay from --from to --to in\n"
                  "steps of --step (milliseconds, the same each way) with --jitter, on the same\n"
                  "seeds, and prints per delay the median score as a share of the undelayed\n"
                  "median and the late and overwritten answers as shares of the frames played.");
    p.add(cli::seedsOption("seeds FIRST-LAST of every point (default 1-200)",
                           cli::kMaxSeedsPerRange, true, seeds))
        .unsignedInteger("frames", "N", "frames per match (default 18000)", 1, UINT32_MAX, frames)
        .real("jitter", "MS", "each delay uniform over base ± MS (default 2)", 0, 1000, jitter)
        .real("from", "MS", "the first one-way delay (default 0)", 0, 1000, from)
        .real("to", "MS", "the last one-way delay (default 35)", 0, 1000, to)
        .real("step", "MS", "between delays (default 0.5)", 0.001, 1000, stepMs)
        .real("step-time", "MS", "the player's frame step (felsarena's default)", 0, 1000, stepTime)
        .integer("jobs", "N", "matches at once (default: every core)", 1, 4096, jobs);
    if (const auto done = cli::exitStatus(p.parse(argc, argv))) return *done;
    arena::RunOptions run;
    run.seeds = seeds;
    // Checked once both values are known, as either may be given alone. It also guarantees that
    // the sweep below has at least one point.
    if (to < from) return p.usageError("--to is below --from");
    // 0 can only mean that --jobs was not given, since the option itself takes 1 or more.
    run.jobs = jobs > 0 ? static_cast<int>(jobs) : arena::availableCores();
    run.playerVersion = std::string(cli::projectVersion());
    run.conditions.frames = static_cast<uint32_t>(frames);
    run.conditions.timed = true;
    run.conditions.link.stepNs = std::llround(stepTime * fels::kNanosPerMs);

    const auto start = std::chrono::steady_clock::now();
    // Played while the link's delays and jitter are still untouched, but with the timed link and
    // step time already set, so the later points differ from it by the network alone.
    const Point base = play(run);
    std::printf("player %s, seeds %llu-%llu, %llu frames, jitter ±%g ms each way, step %g ms\n",
                run.playerVersion.c_str(), static_cast<unsigned long long>(seeds.first),
                static_cast<unsigned long long>(seeds.last),
                static_cast<unsigned long long>(frames), jitter, stepTime);
    std::printf("undelayed median %.0f\n\n", base.medianScore);
    std::printf("%8s %8s %9s %7s %7s %12s\n", "one-way", "round", "median", "share", "late",
                "overwritten");
    run.conditions.link.jitterNs = std::llround(jitter * fels::kNanosPerMs);
    double worstShare = 1e9, worstOverwritten = 0;
    // Both ends count: 0 to 35 by 0.5 makes 71 points. The small addend catches quotients that
    // fall just short, as 0.3 / 0.1 does in doubles, which would lose the last point. An end off
    // the grid is not reached: 0 to 1 by 0.3 stops at 0.9.
    const auto points = static_cast<int64_t>(std::floor((to - from) / stepMs + 1e-9)) + 1;
    for (int64_t i = 0; i < points; ++i) {
        // Computed from the index instead of by repeated addition, so rounding errors do not build
        // up along the sweep.
        const double d = from + static_cast<double>(i) * stepMs;
        run.conditions.link.upNs = run.conditions.link.downNs = std::llround(d * fels::kNanosPerMs);
        const Point pt = play(run);
        // A baseline median of 0 gives a share of 0 rather than a division by zero.
        const double share = base.medianScore > 0 ? pt.medianScore / base.medianScore : 0;
        worstShare = std::min(worstShare, share);
        worstOverwritten = std::max(worstOverwritten, pt.overwrittenShare);
        // The round trip is the two base delays added, without jitter or the player's step.
        std::printf("%5.1f ms %5.1f ms %9.0f %6.1f%% %6.2f%% %11.2f%%\n", d, 2 * d, pt.medianScore,
                    100 * share, 100 * pt.lateShare, 100 * pt.overwrittenShare);
        std::fflush(stdout);
    }
    // The clock was started before the baseline, so its matches are part of this time though not
    // of the number of points.
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
    std::printf("\nlowest share %.1f %%, most overwritten %.2f %%; %lld points in %.1f minutes\n",
                100 * worstShare, 100 * worstOverwritten, static_cast<long long>(points), minutes);
    return 0;
}
