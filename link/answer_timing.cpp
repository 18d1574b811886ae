#include "link/answer_timing.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// The clock's line follows about this many frames (a few seconds at 60 frames a second), and
// the moving averages of the residuals and the step as many.
constexpr double kFitFrames = 256;
// Frames fitted before residuals are capped: a line needs a few points first.
constexpr double kFitWarmFrames = 8;
// Frame periods outside this range are not a real-time server's (lockstep comes back at once):
// no hold is placed against them.
constexpr double kMinPeriodNs = 2e6;
constexpr double kMaxPeriodNs = 200e6;
// The least spread assumed, so that a quiet link still gets a clear margin.
constexpr double kMinSpreadNs = 0.25e6;
// Downlink arrivals this many standard deviations after the clock's point still make their
// answer's phase; later ones leave as soon as they are ready.
constexpr double kLateArrivalSpreads = 2;
// Kept between a late arrival's ready time and the phase, for the wake-up.
constexpr double kHoldMarginNs = 0.3e6;

// The z for which the standard normal distribution leaves `tail` above it (0 < tail <= 0.5).
double upperQuantile(double tail) {
    double low = 0, high = 10;
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2;
        (0.5 * std::erfc(mid / std::sqrt(2.0)) > tail ? low : high) = mid;
    }
    return (low + high) / 2;
}

// x modulo m, in [0, m).
double wrap(double x, double m) {
    const double r = std::fmod(x, m);
    return r < 0 ? r + m : r;
}

}  // namespace

double AnswerTiming::periodNs() const {
    return covFrameFrame_ > 0 ? covFrameAt_ / covFrameFrame_ : 0;
}

double AnswerTiming::spreadNs() const {
    // The standard deviation of a normal or triangular spread is about 1.25 of its mean absolute
    // deviation; the capped deviations keep a rare long delay from widening it much.
    return 1.25 * residualDeviation_;
}

double AnswerTiming::clockAt(int64_t n) const {
    return meanAt_ + periodNs() * (static_cast<double>(n) - meanFrame_);
}

void AnswerTiming::fit(Nanos at) {
    const auto x = static_cast<double>(frames_);
    auto y = static_cast<double>(at - origin_);
    if (fitWeight_ >= kFitWarmFrames) {
        // A residual is capped at half a period, so that one long delay tilts the line little.
        const double cap = std::max(kMinPeriodNs, periodNs()) / 2;
        const double r = std::clamp(y - clockAt(frames_), -cap, cap);
        y = clockAt(frames_) + r;
        residualDeviation_ += (std::abs(r) - residualDeviation_) / kFitFrames;
    }
    // Exponentially weighted means and co-moments, updated in place (Welford's form).
    constexpr double keep = 1 - 1 / kFitFrames;
    fitWeight_ = keep * fitWeight_ + 1;
    const double dx = x - meanFrame_;
    meanFrame_ += dx / fitWeight_;
    const double dy = y - meanAt_;
    meanAt_ += dy / fitWeight_;
    covFrameFrame_ = keep * covFrameFrame_ + dx * (x - meanFrame_);
    covFrameAt_ = keep * covFrameAt_ + dx * (y - meanAt_);
}

void AnswerTiming::frameArrived(Nanos at, int lost, uint8_t echo) {
    const bool first = frames_ < 0;
    frames_ += first ? 1 : lost + 1;
    if (first) origin_ = at;
    fit(at);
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
            phaseSum_ += s.phase;
            phaseSquares_ += s.phase * s.phase;
        }
        s.epoch = -1;
    }
    if (answers_ >= kTimingWindowAnswers) weigh();
}

AnswerTiming::Nanos AnswerTiming::leaveAt(Nanos ready) {
    if (frames_ < 0) return ready;
    if (!holding_) {
        stepMean_ += (static_cast<double>(ready - lastArrival_) - stepMean_) / kFitFrames;
        return ready;
    }
    const double at = clockAt(frames_) + static_cast<double>(phase_);
    return std::max(ready, origin_ + static_cast<Nanos>(std::llround(at)));
}

void AnswerTiming::keysSent(Nanos at, uint8_t ping) {
    if (frames_ < 0) return;  // the idle keys before the first frame answer nothing
    sent_[ping] = {frames_, epoch_, static_cast<double>(at - origin_) - clockAt(frames_)};
}

void AnswerTiming::weigh() {
    int k = 0;
    for (int b = 1; b < kMaxBuckets; ++b)
        if (counts_[b] > counts_[k]) k = b;
    int32_t below = 0, above = 0;
    for (int b = 0; b < k; ++b) below += counts_[b];
    for (int b = k + 1; b < kMaxBuckets; ++b) above += counts_[b];
    const double n = answers_;
    const double meanPhase = phaseSum_ / n;
    const double phaseVariance = std::max(0.0, phaseSquares_ / n - meanPhase * meanPhase);
    std::fill(std::begin(counts_), std::end(counts_), 0);
    answers_ = 0;
    phaseSum_ = phaseSquares_ = 0;
    const double period = periodNs();
    if (!(period >= kMinPeriodNs && period <= kMaxPeriodNs)) {
        if (holding_) ++epoch_;
        holding_ = false;
        judging_ = false;
        return;
    }
    const int32_t flips = below + above;
    if (judging_) {
        judging_ = false;
        if (2 * flips > flipsBefore_) {
            holding_ = holdingBefore_;
            phase_ = phaseBefore_;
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
    // Bucket k holds the landings from (k - 1) periods to k periods after the answered frame
    // left the server. A landing spreads as the phase its answer left at and the uplink delay,
    // whose spread is taken to be the downlink's.
    const double downlink = spreadNs();
    const double spread = std::max(kMinSpreadNs, std::sqrt(phaseVariance + downlink * downlink));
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
    // A landing is the phase plus a constant (both delays' means); the phase that lands the
    // median mid-interval, the earliest such after the late arrivals and the step.
    const double constant = median - meanPhase;
    const double earliest = kLateArrivalSpreads * downlink + stepMean_ + kHoldMarginNs;
    const double wanted = earliest + wrap(0.5 * period - constant - earliest, period);
    judging_ = true;
    holdingBefore_ = holding_;
    phaseBefore_ = phase_;
    flipsBefore_ = flips;
    holding_ = true;
    phase_ = static_cast<Nanos>(std::llround(wanted));
    ++epoch_;
    ++moves_;
}
