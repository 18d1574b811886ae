// The arena's page: one self-contained HTML file (inline SVG and CSS, no scripts, nothing
// loaded from anywhere) with the score distribution of each side, the paired differences, the
// score over match time (median and quartile band per minute) and a row per seed.
#pragma once

#include <string>
#include <vector>

#include "arena/summary.h"

namespace arena {

// One side (`a` empty, `comparison` null): the run's own page. Two sides: B against A, with
// the comparison of compare(). The sides must have passed checkSide.
std::string reportPage(const std::vector<MatchLine>& a, const std::vector<MatchLine>& b,
                       const Comparison* comparison);

}  // namespace arena
