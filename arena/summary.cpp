/*
 * Turns match lines into two kinds of plain-text report: one side's summary, and B set against A
 * seed by seed. checkSide comes first, because it refuses mixed or empty input and leaves the
 * lines sorted by seed, and the later steps rely on both. formatSummary then condenses each
 * quantity through spreadOf and follows the score minute by minute. For two sides, compare merges
 * the sorted lines into paired differences and fills a Comparison, which formatComparison prints
 * and verdict puts into words. The functions share no mutable state; messages for refused input go
 * into the caller's error string.
 */
#include "arena/summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "server/net/faults.h"

namespace arena {

namespace {

// Formats into a string. Inside this namespace the name hides the C library's printf, so nothing
// is written to the terminal. A result longer than 255 characters is cut to the buffer, and a
// std::string argument must be passed as c_str().
std::string printf(const char* format, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

std::string conditionsText(const Conditions& c) {
    std::string s = std::to_string(c.frames) + " frames, ";
    if (c.timed) {
        const TimedLink& k = c.link;
        // As a double, this keeps the divisions below from truncating: a step of 100'000 ns prints
        // as 0.1 ms, not 0.
        const double ms = fels::kNanosPerMs;
        s += printf("real time, delay up %g ms, down %g ms, jitter %g ms, step %g ms", k.upNs / ms,
                    k.downNs / ms, k.jitterNs / ms, k.stepNs / ms);
    } else {
        s += "lockstep";
    }
    if (c.continueAfterGameOver) s += ", new games after game over";
    // Settled only after the game-over part is added, so that setting shows with or without
    // faults. Below this point at least one fault is nonzero, and only the nonzero ones are named.
    if (c.dropPpm == 0 && c.keysDelayFrames == 0 && c.latencyFrames == 0) return s + ", no faults";
    if (c.dropPpm != 0) s += printf(", drop %g", fels::ppmToProbability(c.dropPpm));
    if (c.keysDelayFrames != 0) s += ", keys delay " + std::to_string(c.keysDelayFrames);
    if (c.latencyFrames != 0) s += ", latency " + std::to_string(c.latencyFrames);
    return s;
}

std::vector<double> values(const std::vector<MatchLine>& lines, double (*get)(const MatchLine&)) {
    std::vector<double> v;
    v.reserve(lines.size());
    for (const MatchLine& l : lines) v.push_back(get(l));
    return v;
}

// One row of the summary table. The getter is a plain function pointer, so the lambdas that fill
// it cannot capture anything.
struct Quantity {
    const char* name;
    double (*get)(const MatchLine&);
    int decimals;  // of the median and quartiles; the mean gets one more
};

const Quantity kQuantities[] = {
    {"score", [](const MatchLine& l) { return static_cast<double>(l.score); }, 0},
    {"waves cleared", [](const MatchLine& l) { return static_cast<double>(l.wavesCleared); }, 1},
    {"ships lost", [](const MatchLine& l) { return static_cast<double>(l.shipsLost); }, 1},
    {"shots fired", [](const MatchLine& l) { return static_cast<double>(l.shotsFired); }, 0},
    // In per cent, as felsserver's report and the page show it (the lines hold the fraction).
    {"accuracy %", [](const MatchLine& l) { return 100 * l.accuracy; }, 2},
    {"frames played", [](const MatchLine& l) { return static_cast<double>(l.framesPlayed); }, 0},
};

}  // namespace

// Everything is compared with the first line, which is enough because equality to one line makes
// them all alike. The lines are reordered only once players and conditions agree; a failure on
// either leaves their order as it was.
bool checkSide(std::vector<MatchLine>& lines, std::string& error) {
    if (lines.empty()) {
        error = "no matches";
        return false;
    }
    // Players and conditions first: a seed twice is most often two runs that differ in them.
    for (const MatchLine& l : lines) {
        if (l.playerVersion != lines[0].playerVersion) {
            error = "matches of two players (" + lines[0].playerVersion + " and " +
                    l.playerVersion + "): compare them with --compare A B";
            return false;
        }
        if (!(l.conditions == lines[0].conditions)) {
            error = "matches under two conditions (" + conditionsText(lines[0].conditions) + "; " +
                    conditionsText(l.conditions) +
                    "): summarize each on its own, or compare them with --compare A B "
                    "--different-conditions";
            return false;
        }
    }
    std::sort(lines.begin(), lines.end(),
              [](const MatchLine& x, const MatchLine& y) { return x.seed < y.seed; });
    // After the sort equal seeds are neighbours, so one pass over adjacent pairs finds any repeat.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].seed == lines[i - 1].seed) {
            error = "seed " + std::to_string(lines[i].seed) +
                    " is there twice (the same player and conditions): give each seed once, "
                    "or compare two runs with --compare A B";
            return false;
        }
    }
    return true;
}

// Needs the lines ascending by seed, since a range grows only while the next seed is exactly one
// higher. Seeds 1, 2, 3, 7 give "1-3, 7": the first run stops at index 2, and the next starts at
// index 3 and stands alone without a dash.
std::string seedRanges(const std::vector<MatchLine>& lines) {
    std::string s;
    for (size_t i = 0; i < lines.size();) {
        size_t j = i;
        while (j + 1 < lines.size() && lines[j + 1].seed == lines[j].seed + 1) ++j;
        if (!s.empty()) s += ", ";
        s += std::to_string(lines[i].seed);
        if (j > i) s += "-" + std::to_string(lines[j].seed);
        i = j + 1;
    }
    return s;
}

Spread spreadOf(const std::vector<double>& v) {
    Spread s;
    s.median = median(v);
    s.lowerQuartile = quantile(v, 0.25);
    s.upperQuartile = quantile(v, 0.75);
    s.mean = meanInterval(v);
    return s;
}

size_t minutesOf(const std::vector<MatchLine>& lines) {
    uint32_t frames = 0;
    for (const MatchLine& l : lines) frames = std::max(frames, l.conditions.frames);
    // The division drops a last minute that the limit covers only in part. The floor of 1 keeps
    // one row for a limit shorter than a minute.
    return std::max<size_t>(1, frames / kFramesPerMinute);
}

std::vector<double> scoresAtMinute(const std::vector<MatchLine>& lines, size_t minute) {
    std::vector<double> v;
    v.reserve(lines.size());
    for (const MatchLine& l : lines) {
        // A match with no entry for this minute counts with its final score, so every minute's
        // sample has one value per match and the rows stay comparable.
        v.push_back(static_cast<double>(minute < l.scoreByMinute.size() ? l.scoreByMinute[minute]
                                                                        : l.score));
    }
    return v;
}

// The lines must not be empty, as front() is read for the player and conditions; checkSide ensures
// that.
std::string formatSummary(const std::vector<MatchLine>& lines) {
    std::string out;
    auto row = [&out](const char* label, const std::string& text) {
        // Only the label goes through the fixed buffer. The text is appended as it is, so a long
        // list of seeds is not cut.
        out += printf("%-15s", label) + text + "\n";
    };
    row("matches", std::to_string(lines.size()) + " (seeds " + seedRanges(lines) + ")");
    row("player", lines.front().playerVersion);
    row("conditions", conditionsText(lines.front().conditions));
    // The map orders the endings by name, so the row does not depend on the order of the matches.
    std::map<std::string, int> ended;
    for (const MatchLine& l : lines) ++ended[l.ended];
    std::string endedText;
    for (const auto& [how, count] : ended)
        endedText += (endedText.empty() ? "" : ", ") + how + " " + std::to_string(count);
    row("ended", endedText);
    out += "\n";
    // "quartiles" over the middle of its column, the others over the right of theirs.
    out += printf("%-15s %12s %16s%9s %12s   %s\n", "", "median", "quartiles", "", "mean",
                  "95 % interval of the mean");
    for (const Quantity& q : kQuantities) {
        const Spread s = spreadOf(values(lines, q.get));
        const int d = q.decimals;
        // Each * takes its precision from the int before the value, so the two must stay in pairs.
        // The quartiles fill 12 + 4 + 9 = 25 characters, the same as the heading's 16 + 9; change
        // one width and the other must follow.
        out += printf("%-15s %12.*f %12.*f .. %-9.*f %12.*f   %.*f .. %.*f\n", q.name, d, s.median,
                      d, s.lowerQuartile, d, s.upperQuartile, d + 1, s.mean.mean, d + 1,
                      s.mean.interval.low, d + 1, s.mean.interval.high);
    }
    out += "\nscore by minute (median, quartiles)\n";
    for (size_t m = 0; m < minutesOf(lines); ++m) {
        const std::vector<double> v = scoresAtMinute(lines, m);
        out += printf("  minute %-6zu %12.0f %12.0f .. %.0f\n", m + 1, median(v), quantile(v, 0.25),
                      quantile(v, 0.75));
    }
    return out;
}

// Both sides must be non-empty and sorted by seed. The result is reset first, so nothing from an
// earlier call remains, but after a failure it may be partly filled and should not be read.
bool compare(const std::vector<MatchLine>& a, const std::vector<MatchLine>& b, Comparison& c,
             std::string& error, bool differentConditions) {
    c = Comparison{};
    if (!(a.front().conditions == b.front().conditions)) {
        if (!differentConditions) {
            error = "the two sides were played under different conditions (A: " +
                    conditionsText(a.front().conditions) +
                    "; B: " + conditionsText(b.front().conditions) +
                    "); to see what the difference costs, add --different-conditions";
            return false;
        }
        c.conditionsA = conditionsText(a.front().conditions);
        c.conditionsB = conditionsText(b.front().conditions);
    }
    c.versionA = a.front().playerVersion;
    c.versionB = b.front().playerVersion;
    // Both sides are sorted by seed (checkSide): one merge pass pairs them.
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // The order of the tests guards the indices: a side that has run out is recognised before
        // its seed is read. With A at 1, 2, 4 and B at 2, 3, 4, seed 1 counts as only in A, 3 as
        // only in B, and 2 and 4 are paired.
        if (j == b.size() || (i < a.size() && a[i].seed < b[j].seed)) {
            ++c.onlyA;
            ++i;
        } else if (i == a.size() || b[j].seed < a[i].seed) {
            ++c.onlyB;
            ++j;
        } else {
            c.seeds.push_back(a[i].seed);
            c.a.push_back(static_cast<double>(a[i].score));
            c.b.push_back(static_cast<double>(b[j].score));
            c.diff.push_back(static_cast<double>(b[j].score - a[i].score));
            ++i;
            ++j;
        }
    }
    if (c.seeds.empty()) {
        error = "no seed is on both sides";
        return false;
    }
    // The conditional picks the counter itself, and the 1 is added to that one.
    for (double d : c.diff) (d > 0 ? c.wins : d < 0 ? c.losses : c.ties) += 1;
    c.meanDiff = mean(c.diff);
    c.medianDiff = median(c.diff);
    // Both intervals use the default resample count and seed, so the same pairs give the same
    // intervals on every run.
    c.meanInterval = bootstrapInterval(c.diff, Statistic::Mean);
    c.medianInterval = bootstrapInterval(c.diff, Statistic::Median);
    c.signP = signTestP(c.wins, c.losses);
    return true;
}

// A clear result needs both intervals strictly on the same side of zero. The sign test's p is
// printed beside the verdict but has no part in it.
std::string verdict(const Comparison& c) {
    // Each interval says above (1), below (-1) or holds zero (0); the verdict reads both, as a
    // few seeds far out can move the mean and leave the median, or the other way round.
    const auto side = [](const Interval& i) { return i.low > 0 ? 1 : i.high < 0 ? -1 : 0; };
    const int mean = side(c.meanInterval), middle = side(c.medianInterval);
    const auto where = [](int s) {
        return s > 0 ? "lies above zero" : s < 0 ? "lies below zero" : "holds zero";
    };
    if (mean == middle && mean != 0)
        return std::string(mean > 0 ? "B scores higher" : "B scores lower") +
               ": the 95 % intervals of the mean and of the median difference both lie " +
               (mean > 0 ? "above" : "below") + " zero";
    if (mean == 0 && middle == 0)
        return "no difference shown: the 95 % intervals of the mean and of the median difference "
               "both hold zero";
    // Reached when the two disagree, whether one holds zero and the other does not or they lie on
    // opposite sides.
    return std::string("mixed: the 95 % interval of the mean difference ") + where(mean) +
           ", that of the median difference " + where(middle);
}

std::string formatComparison(const Comparison& c) {
    std::string out;
    auto row = [&out](const char* label, const std::string& text) {
        out += printf("%-18s", label) + text + "\n";
    };
    row("pairs", std::to_string(c.seeds.size()) + " seeds on both sides (" +
                     std::to_string(c.onlyA) + " only in A, " + std::to_string(c.onlyB) +
                     " only in B, left out)");
    // The conditions are appended only when compare filled them in, which it does when the sides
    // differ.
    row("A", printf("player %s, score median %.0f, mean %.1f", c.versionA.c_str(), median(c.a),
                    mean(c.a)) +
                 (c.conditionsA.empty() ? "" : "; " + c.conditionsA));
    row("B", printf("player %s, score median %.0f, mean %.1f", c.versionB.c_str(), median(c.b),
                    mean(c.b)) +
                 (c.conditionsB.empty() ? "" : "; " + c.conditionsB));
    row("B - A, median", printf("%.1f (95 %% bootstrap interval %.1f .. %.1f)", c.medianDiff,
                                c.medianInterval.low, c.medianInterval.high));
    row("B - A, mean", printf("%.1f (95 %% bootstrap interval %.1f .. %.1f)", c.meanDiff,
                              c.meanInterval.low, c.meanInterval.high));
    // Counted from B's point of view. PRId64 supplies the right length modifier for int64_t on
    // each platform.
    row("B wins",
        printf("%" PRId64 ", loses %" PRId64 ", ties %" PRId64, c.wins, c.losses, c.ties));
    row("sign test", printf("p = %.4g (two-sided, ties left out)", c.signP));
    row("verdict", verdict(c));
    return out;
}

}  // namespace arena
