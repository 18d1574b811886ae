// The statistics of the arena's summaries and comparisons. Everything is deterministic: the
// bootstrap draws from a generator seeded from outside, and no result depends on the order of
// the values given.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace arena {

// The value at share q (0..1) of the values, interpolated linearly between neighbours (the
// sample quantile most tools call type 7). Requires at least one value.
double quantile(std::span<const double> values, double q);
double median(std::span<const double> values);
double mean(std::span<const double> values);

struct Interval {
    double low = 0;
    double high = 0;
    bool excludesZero() const { return low > 0 || high < 0; }
};

// The two-sided 97.5 % point of Student's t distribution with `df` degrees of freedom (>= 1).
double studentT975(int df);

// The mean with its 95 % interval from Student's t (mean ± t · s / √n); a single value gives
// the interval of that value alone.
struct MeanInterval {
    double mean = 0;
    Interval interval;
};
MeanInterval meanInterval(std::span<const double> values);

// Percentile bootstrap: `resamples` resamples of the values (with replacement), the statistic of
// each, and the 2.5 % and 97.5 % quantiles of those. Draws come from splitmix64 seeded with
// `seed`; the values are sorted first, so their order does not matter.
enum class Statistic { Mean, Median };
inline constexpr int kBootstrapResamples = 10'000;
inline constexpr uint64_t kBootstrapSeed = 1;
Interval bootstrapInterval(std::span<const double> values, Statistic statistic,
                           int resamples = kBootstrapResamples, uint64_t seed = kBootstrapSeed);

// Two-sided exact sign test: the chance, with wins and losses equally likely, of a split at
// least as uneven as `wins` against `losses` (ties are left out before). 1 for no games.
double signTestP(int64_t wins, int64_t losses);

}  // namespace arena
