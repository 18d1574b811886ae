// felsarena's timed link: when each datagram arrives, how the player end reads and answers, the
// seeded jitter, and whole matches over it against the same seeds in lockstep.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "arena/in_process.h"
#include "arena/match_line.h"

namespace arena {
namespace {

using fels::kNanosPerMs;
using fels::Nanos;

constexpr Nanos kMs = kNanosPerMs;

struct EndFixture {
    std::unique_ptr<AIControl> ai = std::make_unique<AIControl>();
    TimedPlayerEnd end;
    uint8_t frameNumber = 0;

    explicit EndFixture(const TimedLink& link, uint64_t seed = 1) : end(*ai, link, seed) {}

    // A frame that echoes `ping`, sent now.
    void sendFrame(uint8_t ping) {
        FramePacket f{};
        f.frameNumber = frameNumber++;
        f.ping = ping;
        std::vector<uint8_t> bytes(sizeof f);
        std::memcpy(bytes.data(), &f, sizeof f);
        end.send(bytes, TimedPlayerEnd::kAddress);
    }
    // The next keys datagram before `deadline`: its ping and arrival time, or -1 on a timeout.
    std::pair<int, Nanos> next(Nanos deadline) {
        fels::Datagram d;
        const auto r = end.receive(d, deadline);
        if (r != fels::ReceiveResult::Received) return {-1, end.now()};
        KeysPacket k;
        std::memcpy(&k, d.bytes.data(), sizeof k);
        EXPECT_EQ(d.size, sizeof k);
        return {k.ping, end.now()};
    }
};

TEST(TimedEnd, EachDatagramTakesItsDelayAndThePlayerItsStep) {
    // Up 3 ms, down 2 ms, a step of 0.5 ms.
    EndFixture f({3 * kMs, 2 * kMs, 0, kMs / 2});
    // The idle keys go out at time 0.
    EXPECT_EQ(f.next(fels::kForever), std::make_pair(1, 3 * kMs));
    // A frame sent at 3 ms is read at 5 ms; its answer leaves at 5.5 ms and arrives at 8.5 ms.
    f.sendFrame(1);
    EXPECT_EQ(f.next(20 * kMs), std::make_pair(2, 8 * kMs + kMs / 2));
    EXPECT_EQ(f.next(20 * kMs), std::make_pair(-1, 20 * kMs));
    // Two frames that arrive together are read in one pass and answered once.
    f.sendFrame(2);
    f.sendFrame(2);
    EXPECT_EQ(f.next(40 * kMs), std::make_pair(3, 25 * kMs + kMs / 2));
    EXPECT_EQ(f.next(40 * kMs), std::make_pair(-1, 40 * kMs));
    // Nothing can come after the last frame was answered.
    fels::Datagram d;
    EXPECT_EQ(f.end.receive(d, fels::kForever), fels::ReceiveResult::Interrupted);
}

TEST(TimedEnd, FramesThatArriveDuringAStepWaitForItsEnd) {
    // A step of 5 ms: the second frame arrives 1 ms into the first one's step.
    EndFixture f({kMs, 2 * kMs, 0, 5 * kMs});
    EXPECT_EQ(f.next(fels::kForever).first, 1);  // at 1 ms
    f.sendFrame(1);                              // read at 3 ms, answered at 8 ms
    EXPECT_EQ(f.next(2 * kMs), std::make_pair(-1, 2 * kMs));
    f.sendFrame(1);  // arrives at 4 ms, read at 8 ms, answered at 13 ms
    EXPECT_EQ(f.next(fels::kForever), std::make_pair(2, 9 * kMs));
    EXPECT_EQ(f.next(fels::kForever), std::make_pair(3, 14 * kMs));
}

// Arrival times of the answers to one frame every 10 ms over a jittery link.
std::vector<Nanos> arrivals(uint64_t seed, Nanos jitter) {
    EndFixture f({5 * kMs, 5 * kMs, jitter, 0}, seed);
    std::vector<Nanos> at;
    f.next(fels::kForever);
    for (int i = 0; i < 200; ++i) {
        const Nanos sent = static_cast<Nanos>(i + 1) * 100 * kMs;
        EXPECT_EQ(f.next(sent).first, -1);
        f.sendFrame(static_cast<uint8_t>(i + 1));
        const auto [ping, when] = f.next(sent + 50 * kMs);
        EXPECT_EQ(ping, i + 2);
        at.push_back(when - sent);
    }
    return at;
}

TEST(TimedEnd, JitterIsUniformOverItsRangeAndFollowsTheSeed) {
    const std::vector<Nanos> a = arrivals(7, 2 * kMs);
    EXPECT_EQ(a, arrivals(7, 2 * kMs)) << "the same seed gives the same delays";
    EXPECT_NE(a, arrivals(8, 2 * kMs));
    // Two delays of 5 ± 2 ms each: the round trip lies within 10 ± 4 ms and fills that range.
    Nanos low = INT64_MAX, high = 0;
    double sum = 0;
    for (const Nanos x : a) {
        EXPECT_GE(x, 6 * kMs);
        EXPECT_LE(x, 14 * kMs);
        low = std::min(low, x);
        high = std::max(high, x);
        sum += static_cast<double>(x);
    }
    EXPECT_LT(low, 8 * kMs);
    EXPECT_GT(high, 12 * kMs);
    EXPECT_NEAR(sum / static_cast<double>(a.size()), 10.0 * kMs, 0.5 * kMs);
    for (const Nanos x : arrivals(7, 0)) EXPECT_EQ(x, 10 * kMs);
}

Conditions timedConditions(const TimedLink& link) {
    Conditions c;
    c.frames = 3000;
    c.timed = true;
    c.link = link;
    return c;
}

TEST(TimedMatch, AnUndelayedLinkPlaysAsLockstep) {
    Conditions lockstep;
    lockstep.frames = 3000;
    const Conditions timed = timedConditions({0, 0, 0, kDefaultStepNs});
    for (const uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        const MatchLine a = lineOf(playMatch(seed, lockstep), lockstep, "v");
        MatchLine b = lineOf(playMatch(seed, timed), timed, "v");
        EXPECT_EQ(b.lateAnswers, 0);
        EXPECT_EQ(b.answersOverwritten, 0);
        b.conditions = a.conditions;
        EXPECT_EQ(formatLine(a), formatLine(b));
    }
}

TEST(TimedMatch, TheSameSeedAndLinkGiveTheSameLine) {
    const Conditions c = timedConditions({8 * kMs, 8 * kMs + kMs / 4, 2 * kMs, kDefaultStepNs});
    const std::string a = formatLine(lineOf(playMatch(4, c), c, "v"));
    EXPECT_EQ(a, formatLine(lineOf(playMatch(4, c), c, "v")));
}

TEST(TimedMatch, LateAndOverwrittenAnswersFollowTheRoundTrip) {
    struct Case {
        const char* what;
        TimedLink link;
        int64_t late;  // exactly, or -1: under 1 % of the frames, as overwritten ones always are
    };
    const Case cases[] = {
        {"far inside a frame, jittered", {3 * kMs, 3 * kMs, kMs, kDefaultStepNs}, 0},
        // The first answer misses the first interval; then every interval has one.
        {"a steady frame and a bit", {9 * kMs, 9 * kMs, 0, kDefaultStepNs}, 1},
        // Arrivals that straddle an update until the player holds its answers off it.
        {"just short of a frame, jittered", {8 * kMs, 8 * kMs, 2 * kMs, kDefaultStepNs}, -1},
        {"just past two frames, jittered", {17 * kMs, 16 * kMs, 2 * kMs, kDefaultStepNs}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Conditions cond = timedConditions(c.link);
        const MatchLine l = lineOf(playMatch(5, cond), cond, "v");
        const int64_t percent = l.framesPlayed / 100;
        if (c.late >= 0) {
            EXPECT_EQ(l.lateAnswers, c.late);
            EXPECT_EQ(l.answersOverwritten, 0);
        } else {
            EXPECT_LT(l.lateAnswers, percent);
            EXPECT_LT(l.answersOverwritten, percent);
        }
    }
}

}  // namespace
}  // namespace arena
