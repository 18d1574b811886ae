// A range of match seeds as every tool takes it: "N" is seed N alone, "FIRST-LAST" the seeds
// from FIRST to LAST, both included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/options.h"

namespace cli {

// Seeds first to last, both included.
struct SeedRange {
    uint64_t first = 1;
    uint64_t last = 1;
    uint64_t count() const { return last - first + 1; }
};

// The most seeds one range may hold, so that a slip of the keyboard cannot start a run of years.
inline constexpr uint64_t kMaxSeedsPerRange = 100'000'000;

// "N" or "FIRST-LAST" (FIRST <= LAST). False with a message ("bad seed range ...") otherwise.
bool parseSeedRange(std::string_view text, SeedRange& out, std::string& error);

// The option --seeds RANGE, into `out`, of at most `maxSeeds` seeds. With `rangeOnly` a lone
// number is refused with the range to write instead: in tools where "--seeds N" once meant
// seeds 1 to N, taking it as seed N alone would quietly measure one seed where ten were meant.
Option seedsOption(std::string help, uint64_t maxSeeds, bool rangeOnly, SeedRange& out);

}  // namespace cli
