// Many seeds at once: one match per seed on a pool of threads, the lines handed on in seed
// order whatever order the matches finish in, and a progress bar on a terminal.
#pragma once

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

struct RunOptions {
    SeedRange seeds;
    Conditions conditions;
    int jobs = 1;                   // matches at once
    std::string playerVersion;      // written into every line
    std::FILE* progress = nullptr;  // a terminal for the progress bar, or none
};

// Plays every seed of the range and calls `emit` with each match's line, in seed order, on the
// calling thread. Returns the lines in seed order too.
std::vector<MatchLine> playSeeds(const RunOptions& options,
                                 const std::function<void(const MatchLine&)>& emit);

// The cores this process may run on, at least 1.
int availableCores();

}  // namespace arena
