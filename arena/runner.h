// Many seeds at once: one match per seed on a pool of threads, the lines handed on in seed
// order whatever order the matches finish in, and a progress bar on a terminal.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "arena/match_line.h"
#include "cli/seeds.h"

namespace arena {

// The seed ranges of every tool.
using cli::kMaxSeedsPerRange;
using cli::parseSeedRange;
using cli::SeedRange;

// Every line of a run is kept for its summary and page (some 400 bytes a seed), so a run takes
// at most this many seeds; only the matches in flight hold more.
inline constexpr uint64_t kMaxSeedsPerRun = 1'000'000;

struct RunOptions {
    SeedRange seeds;
    Conditions conditions;
    int jobs = 1;                   // matches at once
    std::string playerVersion;      // written into every line
    std::FILE* progress = nullptr;  // a terminal for the progress bar, or none
    // Once it is non-zero (a signal handler sets it), no further match starts; the lines of
    // those finished are still handed on in seed order up to the first one missing.
    const volatile std::sig_atomic_t* stop = nullptr;
};

// Plays every seed of the range and calls `emit` with each match's line, in seed order, on the
// calling thread. Returns the lines in seed order too; fewer than the range holds when `stop`
// came. Results wait in memory only for the lines before them: a match starts at most a few
// times `jobs` seeds ahead of the next line to hand on.
std::vector<MatchLine> playSeeds(const RunOptions& options,
                                 const std::function<void(const MatchLine&)>& emit);

// The cores this process may run on, at least 1.
int availableCores();

}  // namespace arena
