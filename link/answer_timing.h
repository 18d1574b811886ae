// When the player's answers reach the server, from its own clock and the echoed pings, and the
// hold that keeps them off the edge of a frame interval.
//
// In real time the server applies, at each frame's update, the newest answer that arrived
// before it. An answer that arrives within the round trip's jitter of an update lands before it
// one time and after it the next: two answers then meet in one interval and the earlier is
// lost, and the interval after gets none. The first frame whose echo carries ping p tells in
// which interval answer p arrived, counted from the frame it answered (its bucket); buckets
// that flip between neighbours mean the arrivals straddle an edge. From how often each
// neighbour shows and the spread of the frames' arrival times (which the round trip shares),
// the estimate places the median arrival against the edge and holds every answer after its
// frame arrived by an offset of less than one frame, so that the arrivals fall in the middle of
// an interval; the latency that results is steady, and the echo shows it.
//
// The estimate works in windows of kTimingWindowAnswers answers and moves the hold only after a
// window with at least kTimingMinFlips answers outside the commonest bucket, so a single late
// datagram moves nothing. A move that does not halve the flips in the window after it is taken
// back and no other is tried for kTimingFreezeWindows windows: flips that come from rare long
// delays rather than from an edge nearby are not chased around the interval. In lockstep the next
// frame comes only after the answer, so buckets never flip and the hold stays zero; without times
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
    // frames, echoing ping `echo`.
    void frameArrived(Nanos at, int lost, uint8_t echo);
    // The answer to the frame that arrived last left at `at` with ping `ping`.
    void keysSent(Nanos at, uint8_t ping);
    // How long after its frame arrived an answer is to leave at the earliest; 0 until the
    // arrivals show an edge.
    Nanos holdNs() const { return hold_; }

    // The frame period and the spread of frame-to-frame arrival gaps, from the arrivals.
    double periodNs() const { return gapMean_; }
    double spreadNs() const;
    // Times the hold was moved.
    int64_t moves() const { return moves_; }

  private:
    struct Sent {
        int64_t frame = 0;   // frame count of the frame answered
        int64_t epoch = -1;  // hold epoch it left in; -1: no answer outstanding
    };
    void weigh();

    int64_t frames_ = -1;  // frames counted so far, unseen ones included; -1 before the first
    Nanos lastArrival_ = 0;
    double gapMean_ = 0;       // moving averages of the gap between consecutive frames' arrivals
    double gapDeviation_ = 0;  // mean absolute deviation, each gap's capped at half a period
    bool gapSeen_ = false;
    Sent sent_[256];  // by ping
    int64_t epoch_ = 0;
    int32_t counts_[kMaxBuckets] = {};
    int32_t answers_ = 0;
    Nanos hold_ = 0;
    int64_t moves_ = 0;
    // The last move, while the window after it is judged: the hold before it and its flips.
    bool judging_ = false;
    Nanos holdBefore_ = 0;
    int32_t flipsBefore_ = 0;
    int32_t frozen_ = 0;  // windows still without a move
};
