// Summaries of one side's matches and comparisons of two sides paired by seed, as text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arena/match_line.h"
#include "arena/stats.h"

namespace arena {

// Lines that belong to one side: one player version, one set of conditions, no seed twice.
// Sorts them by seed. False with a message otherwise, or when there are none.
bool checkSide(std::vector<MatchLine>& lines, std::string& error);

// Seeds as ranges: "1-500, 600, 700-710".
std::string seedRanges(const std::vector<MatchLine>& lines);

// Median, quartiles and mean with its 95 % interval of one quantity over the matches.
struct Spread {
    double median = 0, lowerQuartile = 0, upperQuartile = 0;
    MeanInterval mean;
};
Spread spreadOf(const std::vector<double>& values);

// The score after minute m (0-based) of every match; a match that ended before it keeps the
// score it ended with, which is what the game had then.
std::vector<double> scoresAtMinute(const std::vector<MatchLine>& lines, size_t minute);
// Minutes covered by the frame limit: at least one.
size_t minutesOf(const std::vector<MatchLine>& lines);

// The summary of checked lines (checkSide) as text.
std::string formatSummary(const std::vector<MatchLine>& lines);

// B against A, matched by seed.
struct Comparison {
    std::vector<uint64_t> seeds;     // paired, ascending
    std::vector<double> a, b, diff;  // scores of A, of B, and B − A, by seed
    size_t onlyA = 0, onlyB = 0;     // seeds one side has and the other not
    std::string versionA, versionB;
    std::string conditionsA, conditionsB;  // each side's, when they differ; empty otherwise
    double meanDiff = 0, medianDiff = 0;
    Interval meanInterval, medianInterval;   // bootstrap, 95 %
    int64_t wins = 0, losses = 0, ties = 0;  // B above, below, equal to A
    double signP = 1;
};

// Pairs checked sides by seed. False with a message when no seed is on both sides, or when
// their conditions differ unless `differentConditions` (what a fault costs: a run with it
// against one without).
bool compare(const std::vector<MatchLine>& a, const std::vector<MatchLine>& b, Comparison& out,
             std::string& error, bool differentConditions = false);
std::string formatComparison(const Comparison& c);
// The one-line reading of a comparison: which side the interval of the mean difference favours.
std::string verdict(const Comparison& c);

}  // namespace arena
