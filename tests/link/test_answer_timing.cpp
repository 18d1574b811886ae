// The answer timing against a small model of a real-time server: frames on a fixed schedule,
// each datagram delayed by a base and a seeded uniform jitter, each update applying the newest
// answer that arrived before it. Where arrivals straddle an update the hold must move them off
// it within a few seconds; where they do not, and in lockstep, it must stay zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "link/answer_timing.h"

namespace {

using Nanos = AnswerTiming::Nanos;
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kPeriod = 16'666'667;  // 60 frames a second

struct Link {
    Nanos up = 0, down = 0, jitter = 0;
    Nanos step = kMs / 10;
    Nanos spikeAt = -1;  // the answer to this frame is delayed by a further 8 ms
    int spikeEvery = 0;  // and every this many frames' answers by a further 12 ms
};

struct Played {
    std::vector<Nanos> phases;  // the hold's phase after each frame
    std::vector<Nanos> holds;   // each answer's hold, from ready to leaving
    int overwritten = 0;        // answers replaced within an interval, from frame 600 on
    int64_t moves = 0;
};

Played play(const Link& l, int frames, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<Nanos> jitter(-l.jitter, l.jitter);
    AnswerTiming timing;
    struct Answer {
        Nanos at;
        uint8_t ping;
    };
    std::vector<Answer> arrived = {{-1, 1}};  // the idle keys reached the server first
    Played run;
    Nanos free = 0, holdFrom = 0;
    uint8_t ping = 1;
    for (int n = 0; n < frames; ++n) {
        const Nanos due = n * kPeriod;
        // The frame echoes the newest answer, by arrival, that reached the server before it.
        uint8_t echo = 1;
        Nanos newest = -2;
        for (const Answer& a : arrived)
            if (a.at < due && a.at > newest) newest = a.at, echo = a.ping;
        // Read once the player is free; a frame that came during a hold keeps its own time.
        const Nanos arrival = due + l.down + jitter(random);
        const Nanos read = std::max(free, arrival);
        timing.frameArrived(arrival > holdFrom ? arrival : read, 0, echo);
        holdFrom = read + l.step;
        const Nanos leave = timing.leaveAt(holdFrom);
        timing.keysSent(leave, ++ping);
        free = leave;
        Nanos up = l.up + jitter(random);
        if (n == l.spikeAt) up += 8 * kMs;
        if (l.spikeEvery > 0 && n % l.spikeEvery == 0) up += 12 * kMs;
        arrived.push_back({leave + up, ping});
        run.phases.push_back(timing.holdPhaseNs());
        run.holds.push_back(leave - holdFrom);
    }
    std::map<Nanos, int> perInterval;
    for (const Answer& a : arrived)
        if (a.at >= 600 * kPeriod) ++perInterval[a.at / kPeriod];
    for (const auto& [interval, count] : perInterval) run.overwritten += count - 1;
    run.moves = timing.moves();
    return run;
}

// The downlink's jitter does not reach the server once answers leave on the fitted clock, so
// even a round trip whose jitter spans more than a frame keeps its answers apart.
TEST(AnswerTiming, HoldsAnswersOffTheEdgeOfAnInterval) {
    struct Case {
        const char* what;
        Link link;
    };
    const Case cases[] = {
        {"a round trip just short of a frame", {8 * kMs, 8 * kMs, 2 * kMs}},
        {"just past a frame", {8'500'000, 8'500'000, 2 * kMs}},
        {"just short of two frames", {16 * kMs, 16'500'000, 2 * kMs}},
        {"different each way, wider jitter", {3 * kMs, 12'500'000, 3 * kMs}},
        {"a jitter of 20 ms a round trip, on an edge", {8'300'000, 8'300'000, 5 * kMs}},
        {"the same, mid-interval", {12'500'000, 12'500'000, 5 * kMs}},
    };
    for (const Case& c : cases) {
        for (const uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
            const Played r = play(c.link, 3600, seed);
            // Settled within a few seconds: from frame 600 on, far fewer than 1 % overwritten.
            EXPECT_LT(r.overwritten, 3000 / 200);
            EXPECT_GE(r.moves, 1);
            for (const Nanos h : r.holds) {
                EXPECT_GE(h, 0);
                // Less than a frame after the latest downlink arrivals; an early one waits up to
                // the downlink's spread longer.
                EXPECT_LT(h, kPeriod + 2 * c.link.jitter) << "a hold is about a frame at most";
            }
            // It does not chase the jitter: a settled hold stays put.
            EXPECT_EQ(r.phases[3000], r.phases.back());
        }
    }
}

TEST(AnswerTiming, NoHoldWhereArrivalsKeepClearOfTheEdge) {
    struct Case {
        const char* what;
        Link link;
    };
    const Case cases[] = {
        {"loopback", {20'000, 20'000, 0}},
        {"loopback, a slow step now and then", {20'000, 20'000, 10'000}},
        {"a steady frame and a half", {12'500'000, 12'500'000, 0}},
        {"well inside a frame, jittered", {3 * kMs, 3 * kMs, 2 * kMs}},
        {"one answer 8 ms late", {3 * kMs, 3 * kMs, kMs, kMs / 10, 900}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Played r = play(c.link, 3600, 1);
        EXPECT_EQ(r.moves, 0);
        EXPECT_EQ(*std::max_element(r.holds.begin(), r.holds.end()), 0);
        EXPECT_EQ(r.overwritten, 0);
    }
}

// Rare long delays far from an edge flip the interval now and then wherever the arrivals lie:
// moving the hold does not help, so it is tried and taken back, not chased around the interval.
TEST(AnswerTiming, RareLongDelaysAreNotChased) {
    Link link{3 * kMs, 3 * kMs, kMs};
    link.spikeEvery = 25;  // 4 % of the answers, 2.4 a window
    const Played r = play(link, 3600, 1);
    EXPECT_LE(r.moves, 6) << "one trial at most every 11 windows";
    int64_t held = 0;
    for (const Nanos h : r.phases) held += h != 0;
    EXPECT_LT(held, 3600 / 5) << "held in " << held << " of 3600 frames";
}

// Lockstep: each frame follows the answer to the one before, whatever the round trip, so the
// echo never lags and nothing is held.
TEST(AnswerTiming, LockstepNeverHolds) {
    for (const Nanos roundTrip : {Nanos{40'000}, 17 * kMs, 33 * kMs}) {
        SCOPED_TRACE(roundTrip);
        AnswerTiming timing;
        Nanos now = 0;
        for (int n = 0; n < 2000; ++n) {
            now += roundTrip;
            timing.frameArrived(now, 0, static_cast<uint8_t>(n + 1));
            now += 2000 + (n % 7) * 1000;
            ASSERT_EQ(timing.leaveAt(now), now) << n;
            timing.keysSent(now, static_cast<uint8_t>(n + 2));
        }
    }
}

}  // namespace
