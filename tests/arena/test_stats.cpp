// The arena's statistics on inputs whose answers can be worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "arena/stats.h"

namespace arena {
namespace {

TEST(Quantile, InterpolatesBetweenNeighbours) {
    const std::vector<double> v = {4, 1, 3, 2};  // sorted 1 2 3 4
    EXPECT_DOUBLE_EQ(quantile(v, 0), 1);
    EXPECT_DOUBLE_EQ(quantile(v, 0.25), 1.75);
    EXPECT_DOUBLE_EQ(median(v), 2.5);
    EXPECT_DOUBLE_EQ(quantile(v, 0.75), 3.25);
    EXPECT_DOUBLE_EQ(quantile(v, 1), 4);
    EXPECT_DOUBLE_EQ(median(std::vector<double>{5}), 5);
}

TEST(StudentT, KnownPoints) {
    // The two-sided 95 % points of the tables.
    EXPECT_NEAR(studentT975(1), 12.7062, 1e-4);
    EXPECT_NEAR(studentT975(4), 2.7764, 1e-4);
    EXPECT_NEAR(studentT975(30), 2.0423, 1e-4);
    EXPECT_NEAR(studentT975(100000), 1.9600, 1e-4);
}

TEST(MeanInterval, OneToFive) {
    // Mean 3, s = sqrt(2.5), half width t(4) · s / sqrt(5) = 2.7764 · 1.5811 / 2.2361 = 1.9632.
    const MeanInterval m = meanInterval(std::vector<double>{1, 2, 3, 4, 5});
    EXPECT_DOUBLE_EQ(m.mean, 3);
    EXPECT_NEAR(m.interval.low, 3 - 1.96324, 1e-4);
    EXPECT_NEAR(m.interval.high, 3 + 1.96324, 1e-4);
    const MeanInterval one = meanInterval(std::vector<double>{7});
    EXPECT_EQ(one.interval.low, 7);
    EXPECT_EQ(one.interval.high, 7);
}

TEST(SignTest, ExactBinomialTails) {
    // 9 wins, 1 loss: 2 · (C(10,0) + C(10,1)) / 2^10 = 22 / 1024.
    EXPECT_NEAR(signTestP(9, 1), 22.0 / 1024, 1e-12);
    EXPECT_NEAR(signTestP(1, 9), 22.0 / 1024, 1e-12);
    EXPECT_NEAR(signTestP(10, 0), 2.0 / 1024, 1e-12);
    // 6 against 4: 2 · (1 + 10 + 45 + 120 + 210) / 1024 = 772 / 1024.
    EXPECT_NEAR(signTestP(6, 4), 772.0 / 1024, 1e-12);
    EXPECT_DOUBLE_EQ(signTestP(5, 5), 1);
    EXPECT_DOUBLE_EQ(signTestP(0, 0), 1);
    // Large counts stay finite: 5,200 against 4,800 is about 5.7e-5 (normal approximation:
    // z = 400 / sqrt(10,000) = 4).
    const double p = signTestP(5200, 4800);
    EXPECT_GT(p, 4e-5);
    EXPECT_LT(p, 8e-5);
}

TEST(Bootstrap, TwoValuesGiveTheirRange) {
    // Resamples of {0, 10}: means 0, 5, 10 with chances 1/4, 1/2, 1/4, so the 2.5 % and 97.5 %
    // points are 0 and 10; the median of two values is their mean, the same.
    const std::vector<double> v = {0, 10};
    for (Statistic s : {Statistic::Mean, Statistic::Median}) {
        const Interval i = bootstrapInterval(v, s);
        EXPECT_EQ(i.low, 0);
        EXPECT_EQ(i.high, 10);
        EXPECT_FALSE(i.excludesZero());
    }
}

TEST(Bootstrap, EqualValuesGiveAPoint) {
    const Interval i = bootstrapInterval(std::vector<double>{4, 4, 4, 4}, Statistic::Mean);
    EXPECT_EQ(i.low, 4);
    EXPECT_EQ(i.high, 4);
    EXPECT_TRUE(i.excludesZero());
}

TEST(Bootstrap, SeededOrderFreeAndNearTheNormalInterval) {
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal(100, 20);
    std::vector<double> v(400);
    for (double& x : v) x = normal(random);
    const Interval a = bootstrapInterval(v, Statistic::Mean);
    std::vector<double> shuffled = v;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    const Interval b = bootstrapInterval(shuffled, Statistic::Mean);
    EXPECT_EQ(a.low, b.low);
    EXPECT_EQ(a.high, b.high);
    // Another seed gives another, close interval.
    const Interval c = bootstrapInterval(v, Statistic::Mean, kBootstrapResamples, 99);
    EXPECT_NE(a.low, c.low);
    // Within a tenth of the t interval's half width of it.
    const MeanInterval t = meanInterval(v);
    const double half = (t.interval.high - t.interval.low) / 2;
    EXPECT_NEAR(a.low, t.interval.low, half / 10);
    EXPECT_NEAR(a.high, t.interval.high, half / 10);
    const Interval m = bootstrapInterval(v, Statistic::Median);
    EXPECT_LT(m.low, median(v));
    EXPECT_GT(m.high, median(v));
}

}  // namespace
}  // namespace arena
