#include "link/answer_timing.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// The moving averages of the arrival gaps follow about this many frames.
constexpr double kGapAveragingFrames = 64;
// Frame periods outside this range are not a real-time server's (lockstep comes back at once):
// no hold is placed against them.
constexpr double kMinPeriodNs = 2e6;
constexpr double kMaxPeriodNs = 200e6;
// The least spread assumed, so that a quiet link still gets a clear margin.
constexpr double kMinSpreadNs = 0.25e6;

// The z for which the standard normal distribution leaves `tail` above it (0 < tail <= 0.5).
double upperQuantile(double tail) {
    double low = 0, high = 10;
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2;
        (0.5 * std::erfc(mid / std::sqrt(2.0)) > tail ? low : high) = mid;
    }
    return (low + high) / 2;
}

}  // namespace

double AnswerTiming::spreadNs() const {
    // The standard deviation of a normal or triangular spread is about 1.25 of its mean absolute
    // deviation; the capped deviations keep a rare long delay from widening it much.
    return 1.25 * gapDeviation_;
}

void AnswerTiming::frameArrived(Nanos at, int lost, uint8_t echo) {
    const bool first = frames_ < 0;
    frames_ += first ? 1 : lost + 1;
    if (!first && lost == 0) {
        const auto gap = static_cast<double>(at - lastArrival_);
        if (!gapSeen_) {
            gapMean_ = gap;
            gapSeen_ = true;
        } else {
            const double d = gap - gapMean_;
            gapMean_ += d / kGapAveragingFrames;
            const double deviation = std::min(std::abs(d), gapMean_ / 2);
            gapDeviation_ += (deviation - gapDeviation_) / kGapAveragingFrames;
        }
    }
    lastArrival_ = at;
    // Every answer up to the echo that was still outstanding arrived in the interval before this
    // frame, unless frames were lost: then it may have shown in one of them.
    for (int back = 0; back < 256; ++back) {
        Sent& s = sent_[static_cast<uint8_t>(echo - back)];
        if (s.epoch < 0) break;
        if (lost == 0 && !first && s.epoch == epoch_) {
            const int64_t bucket = std::clamp<int64_t>(frames_ - s.frame, 0, kMaxBuckets - 1);
            ++counts_[bucket];
            ++answers_;
        }
        s.epoch = -1;
    }
    if (answers_ >= kTimingWindowAnswers) weigh();
}

void AnswerTiming::keysSent(Nanos /*at*/, uint8_t ping) {
    if (frames_ < 0) return;  // the idle keys before the first frame answer nothing
    sent_[ping] = {frames_, epoch_};
}

void AnswerTiming::weigh() {
    int k = 0;
    for (int b = 1; b < kMaxBuckets; ++b)
        if (counts_[b] > counts_[k]) k = b;
    int32_t below = 0, above = 0;
    for (int b = 0; b < k; ++b) below += counts_[b];
    for (int b = k + 1; b < kMaxBuckets; ++b) above += counts_[b];
    const double n = answers_;
    std::fill(std::begin(counts_), std::end(counts_), 0);
    answers_ = 0;
    const double period = gapMean_;
    if (!(period >= kMinPeriodNs && period <= kMaxPeriodNs)) {
        if (hold_ != 0) ++epoch_;
        hold_ = 0;
        judging_ = false;
        return;
    }
    const int32_t flips = below + above;
    if (judging_) {
        judging_ = false;
        if (2 * flips > flipsBefore_) {
            hold_ = holdBefore_;
            ++epoch_;
            frozen_ = kTimingFreezeWindows;
            return;
        }
    }
    if (frozen_ > 0) {
        --frozen_;
        return;
    }
    if (flips < kTimingMinFlips) return;
    // Bucket k holds the arrivals from (k - 1) periods to k periods after the answered frame
    // left the server; the round trip's spread is that of the arrival gaps (each gap holds two
    // downlink delays, a round trip one downlink and one uplink delay).
    const double spread = std::max(kMinSpreadNs, spreadNs());
    auto tail = [n](int32_t c) { return std::clamp(c / n, 0.5 / n, 0.5); };
    double median = 0;
    int edges = 0;
    if (above > 0) {
        median += k * period - spread * upperQuantile(tail(above));
        ++edges;
    }
    if (below > 0) {
        median += (k - 1) * period + spread * upperQuantile(tail(below));
        ++edges;
    }
    median /= edges;
    // The hold that moves the median arrival to the middle of an interval, within one period.
    const double wanted =
        std::fmod(static_cast<double>(hold_) + (k + 0.5) * period - median, period);
    judging_ = true;
    holdBefore_ = hold_;
    flipsBefore_ = flips;
    hold_ = static_cast<Nanos>(std::llround(wanted < 0 ? wanted + period : wanted));
    ++epoch_;
    ++moves_;
}
