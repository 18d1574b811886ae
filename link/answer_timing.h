// When the player's answers reach the server, from its own clock and the echoed pings, and the
// hold that keeps them off the edge of a frame interval.
//
// In real time the server applies, at each frame's update, the newest answer that arrived
// before it. An answer that arrives within the round trip's jitter of an update lands before it
// one time and after it the next: two answers then meet in one interval and the earlier is
// lost, and the interval after gets none. The first frame whose echo carries ping p tells in
// which interval answer p arrived, counted from the frame it answered (its bucket); buckets
// that flip between neighbours mean the arrivals straddle an edge.
//
// The server sends frame n at t0 + n * period. A least-squares line through the arrivals (frame
// count against arrival time, lost frames counted) estimates that clock as the player sees it,
// shifted by the mean downlink delay; the residuals give the downlink's spread. Once the
// buckets flip, every answer leaves at a fixed phase after its frame's point on that line
// rather than a fixed time after the frame's own arrival, so that the downlink's jitter no
// longer reaches the server: only the uplink's remains (taken to be as wide as the downlink's).
// From how often each neighbouring bucket shows, the phases the window's answers left at and
// the spread of their landings, the estimate places the median landing against the edge and
// picks the phase that lands it mid-interval, no earlier than the downlink's late arrivals
// plus the step allow. The latency that results is steady, and the echo shows it.
//
// The estimate works in windows of kTimingWindowAnswers answers and moves the hold only after a
// window with at least kTimingMinFlips answers outside the commonest bucket, so a single late
// datagram moves nothing. A move that does not halve the flips in the window after it is taken
// back and no other is tried for kTimingFreezeWindows windows: flips that come from rare long
// delays rather than from an edge nearby are not chased around the interval. In lockstep the next
// frame comes only after the answer, so buckets never flip and nothing is held; without times
// (no clock given) nothing is estimated.
#pragma once

#include <cstdint>

class AnswerTiming {
  public:
    using Nanos = int64_t;

    // Answers a window takes before the hold is weighed again: about a second at 60 frames.
    static constexpr int kTimingWindowAnswers = 60;
    // Answers outside the commonest bucket in one window that move the hold.
    static constexpr int kTimingMinFlips = 2;
    // Windows without a move after a move that did not help.
    static constexpr int kTimingFreezeWindows = 10;
    // Buckets counted; answers that take longer count as the last.
    static constexpr int kMaxBuckets = 32;

    // A frame that is not stale arrived at `at` (monotonic nanoseconds) after `lost` unseen
    // frames, echoing ping `echo`. A frame that waited while the player computed carries the
    // time it was read; one that came while the player held an answer, the time it came.
    void frameArrived(Nanos at, int lost, uint8_t echo);
    // When the answer to the frame that arrived last, ready at `ready`, is to leave: `ready`
    // while nothing is held, else its frame's point on the clock plus the hold's phase, or
    // `ready` if that has passed.
    Nanos leaveAt(Nanos ready);
    // The answer to the frame that arrived last left at `at` with ping `ping`.
    void keysSent(Nanos at, uint8_t ping);

    // Whether answers are held, and the phase they leave at after their frame's point on the
    // clock (the mean downlink delay after the frame left the server).
    bool holding() const { return holding_; }
    Nanos holdPhaseNs() const { return holding_ ? phase_ : 0; }

    // The frame period fitted to the arrivals, and the standard deviation of the arrivals about
    // the fitted clock.
    double periodNs() const;
    double spreadNs() const;
    // Times the hold was moved.
    int64_t moves() const { return moves_; }

  private:
    struct Sent {
        int64_t frame = 0;   // frame count of the frame answered
        int64_t epoch = -1;  // hold epoch it left in; -1: no answer outstanding
        double phase = 0;    // when it left, after its frame's point on the clock
    };
    // Where frame count `n` lies on the fitted clock, relative to the first arrival.
    double clockAt(int64_t n) const;
    void fit(Nanos at);
    void weigh();

    int64_t frames_ = -1;  // frames counted so far, unseen ones included; -1 before the first
    Nanos origin_ = 0;     // the first frame's arrival
    Nanos lastArrival_ = 0;
    // Exponentially weighted least squares of arrival (relative to origin_) on frame count.
    double fitWeight_ = 0;
    double meanFrame_ = 0, meanAt_ = 0;
    double covFrameFrame_ = 0, covFrameAt_ = 0;
    double residualDeviation_ = 0;  // mean absolute residual, each capped at half a period
    double stepMean_ = 0;           // moving average of the step, arrival to ready, unheld
    Sent sent_[256];                // by ping
    int64_t epoch_ = 0;
    int32_t counts_[kMaxBuckets] = {};
    int32_t answers_ = 0;
    double phaseSum_ = 0, phaseSquares_ = 0;  // of the answers counted in the window
    bool holding_ = false;
    Nanos phase_ = 0;
    int64_t moves_ = 0;
    // The last move, while the window after it is judged: the hold before it and its flips.
    bool judging_ = false;
    bool holdingBefore_ = false;
    Nanos phaseBefore_ = 0;
    int32_t flipsBefore_ = 0;
    int32_t frozen_ = 0;  // windows still without a move
};
