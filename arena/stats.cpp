/*
 * Statistics over plain lists of numbers: quantiles, a mean with its Student t interval, bootstrap
 * intervals and a sign test. The list functions work on sorted copies, so the caller's data stays
 * untouched and its order does not affect the result. Except in the sign test, an empty list is a
 * broken precondition caught by assert.
 */
#include "arena/stats.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>

#include "server/game/splitmix.h"

namespace arena {

namespace {

// Interpolates between neighbours; the values must ascend and q lie in 0 to 1. For 10, 20, 30, 40
// and q 0.75 the position is 2.25, giving 32.5.
double quantileSorted(std::span<const double> sorted, double q) {
    assert(!sorted.empty());
    const double at = q * static_cast<double>(sorted.size() - 1);
    const size_t below = static_cast<size_t>(std::floor(at));
    if (below + 1 >= sorted.size()) return sorted.back();
    const double share = at - static_cast<double>(below);
    return sorted[below] + share * (sorted[below + 1] - sorted[below]);
}

// Continued fraction of the regularized incomplete beta function (modified Lentz).
double betaFraction(double a, double b, double x) {
    // Stands in for a denominator or numerator that comes out as zero, which the next division
    // could not take.
    constexpr double kTiny = 1e-300;
    constexpr double kEpsilon = 1e-15;
    double c = 1, d = 1 - (a + b) * x / (a + 1);
    if (std::fabs(d) < kTiny) d = kTiny;
    d = 1 / d;
    double h = d;
    // Each pass applies two terms of the fraction, and the loop ends once the second changes the
    // product by next to nothing.
    for (int m = 1; m <= 10'000; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((a + m2 - 1) * (a + m2));
        d = 1 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1 / d;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
        d = 1 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1) < kEpsilon) break;
    }
    return h;
}

// I_x(a, b), the regularized incomplete beta function.
double incompleteBeta(double a, double b, double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    // Worked out in logarithms because the gamma function itself overflows for large arguments.
    const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                  a * std::log(x) + b * std::log1p(-x));
    // The fraction converges quickly only below this point; above it the symmetry I_x(a, b) = 1 -
    // I_(1-x)(b, a) swaps the arguments.
    if (x < (a + 1) / (a + b + 2)) return front * betaFraction(a, b, x) / a;
    return 1 - front * betaFraction(b, a, 1 - x) / b;
}

// P(T <= t) for Student's t with df degrees of freedom, t >= 0.
double studentCdf(double t, int df) {
    const double v = df;
    // At t = 0 the beta function is 1 and the result 0.5, as the symmetry of the distribution
    // demands.
    return 1 - 0.5 * incompleteBeta(v / 2, 0.5, v / (v + t * t));
}

// A whole number below n without the bias of a plain modulo: draws from the incomplete last
// block of n values are drawn again.
size_t below(uint64_t& state, size_t n) {
    // For n = 10 the six highest 64-bit values are drawn again. n must not be 0.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;  // a multiple of n
    uint64_t x = fels::splitMix64(state);
    while (x >= limit) x = fels::splitMix64(state);
    return static_cast<size_t>(x % n);
}

// The median of `v`, reordering it: the same value as quantileSorted(sorted v, 0.5).
double medianInPlace(std::vector<double>& v) {
    // The lower middle: index 1 of four values. After nth_element nothing behind it is smaller, so
    // the least of those is the upper middle, without a full sort.
    const size_t mid = (v.size() - 1) / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const double a = v[mid];
    if (v.size() % 2 == 1) return a;
    const double b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(mid) + 1, v.end());
    return a + 0.5 * (b - a);
}

}  // namespace

double quantile(std::span<const double> values, double q) {
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    return quantileSorted(sorted, q);
}

double median(std::span<const double> values) {
    return quantile(values, 0.5);
}

double mean(std::span<const double> values) {
    assert(!values.empty());
    // Summed in sorted order, so the result does not depend on the order given.
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    return std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(sorted.size());
}

double studentT975(int df) {
    assert(df >= 1);
    // Bisection works because the distribution function rises with t; 200 halvings go past the
    // precision of a double.
    double low = 0, high = 1000;  // t(0.975, 1) is 12.7
    for (int i = 0; i < 200; ++i) {
        const double mid = (low + high) / 2;
        (studentCdf(mid, df) < 0.975 ? low : high) = mid;
    }
    return (low + high) / 2;
}

MeanInterval meanInterval(std::span<const double> values) {
    MeanInterval r;
    r.mean = mean(values);
    r.interval = {r.mean, r.mean};
    const size_t n = values.size();
    // One value says nothing about spread, so the interval stays at the mean itself.
    if (n < 2) return r;
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    double squares = 0;
    for (double v : sorted) squares += (v - r.mean) * (v - r.mean);
    const double sd = std::sqrt(squares / static_cast<double>(n - 1));
    // For 2, 4, 4, 6 the mean is 4, sd 1.63 and the t factor 3.18, so half is about 2.6.
    const double half =
        studentT975(static_cast<int>(n - 1)) * sd / std::sqrt(static_cast<double>(n));
    r.interval = {r.mean - half, r.mean + half};
    return r;
}

Interval bootstrapInterval(std::span<const double> values, Statistic statistic, int resamples,
                           uint64_t seed) {
    assert(!values.empty() && resamples >= 1);
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // The same values, seed and number of resamples give the same interval on each call.
    uint64_t state = seed;
    std::vector<double> stats(static_cast<size_t>(resamples));
    std::vector<double> sample(n);
    for (double& s : stats) {
        // Draws with replacement, so a value may appear several times or not at all.
        for (double& x : sample) x = sorted[below(state, n)];
        if (statistic == Statistic::Mean) {
            s = std::accumulate(sample.begin(), sample.end(), 0.0) / static_cast<double>(n);
        } else {
            s = medianInPlace(sample);
        }
    }
    std::sort(stats.begin(), stats.end());
    // Cuts 2.5 % off each end, leaving the middle 95 % of the resampled statistics.
    return {quantileSorted(stats, 0.025), quantileSorted(stats, 0.975)};
}

double signTestP(int64_t wins, int64_t losses) {
    const int64_t n = wins + losses;
    // Ties are not passed in; with no decided pair there is no evidence either way.
    if (n == 0) return 1;
    const int64_t k = std::min(wins, losses);
    // 2 · P(X <= k) for X ~ Binomial(n, 1/2), summed in the log domain so that large n cannot
    // underflow a term before it is added.
    const double logHalfN = static_cast<double>(n) * std::log(0.5);
    const double logNFact = std::lgamma(static_cast<double>(n) + 1);
    double tail = 0;
    for (int64_t i = 0; i <= k; ++i) {
        tail += std::exp(logNFact - std::lgamma(static_cast<double>(i) + 1) -
                         std::lgamma(static_cast<double>(n - i) + 1) + logHalfN);
    }
    // Doubling counts the middle term twice when the sides are even: 5 against 5 gives 1.25, cut
    // to 1. For 8 against 2 it is 2 · 56/1024, about 0.11.
    return std::min(1.0, 2 * tail);
}

}  // namespace arena
