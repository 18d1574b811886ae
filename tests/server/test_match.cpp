// The match on the in-process network: handshake, datagram handling, lockstep, real time,
// faults, and what the observer sees.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "format/recording.h"
#include "server/net/match.h"
#include "server/net/observers.h"
#include "tests/server/test_support.h"

namespace fels::test {
namespace {

struct Fixture {
    SimNetwork net{kServerAt};
    ScriptRules rules;
    SimClient client;
    MatchOptions options;

    Fixture() { options.frames = 20; }
    MatchResult play(MatchObserver* observer = nullptr) {
        Match match(options, rules, net, net, observer);
        const MatchResult r = match.run();
        net.flush();
        return r;
    }
    // The frame datagrams the server sent, as the client read them.
    const std::vector<SimClient::Seen>& frames() const { return client.seen; }
};

TEST(MatchProtocol, FirstKeysPinClientAndFrameZeroGoesOutAtOnce) {
    Fixture f;
    // Junk of every wrong size and magic before any client: ignored, counted, no frame.
    const std::vector<std::vector<uint8_t>> junk = {
        {},
        {'z'},
        {'z', 'q', 'k', 'e', 'y', 's', 0x40},             // 7 bytes
        {'z', 'q', 'k', 'e', 'y', 's', 0x40, 1, 0},       // 9 bytes
        {'z', 'q', 'k', 'e', 'y', 'z', 0x40, 1},          // wrong magic
        {'Z', 'Q', 'K', 'E', 'Y', 'S', 0x40, 1},          // case matters
        std::vector<uint8_t>(kFrameDatagramBytes, 0xE0),  // a frame, sent back
    };
    for (const auto& j : junk) f.net.post(kStrangerAt, j, 0);
    // A keys datagram longer than the receive buffer, whose first bytes look right.
    auto longKeys = keysDatagram(0x40, 1);
    f.net.post(kStrangerAt, longKeys, 0, 5000);
    f.net.post(kClientAt, keysDatagram(0x40, 77), 5 * kNanosPerMs);
    // Once the client is known, everything from another sender is ignored, valid or not.
    f.net.post(kStrangerAt, keysDatagram(0x52, 200), 5 * kNanosPerMs);
    f.net.post(kStrangerAt, nameDatagram({'e', 'v', 'e'}), 5 * kNanosPerMs);
    f.client.ping = 77;  // the client goes on counting from its first datagram
    f.net.addPeer(kClientAt, [&](SimNetwork& n, std::span<const SimNetwork::Sent> batch) {
        for (const auto& s : batch)
            f.client.seen.push_back({s.at, s.bytes[kFrameNumberOffset], s.bytes[kFramePingOffset],
                                     listFrame(s.bytes), listKeys(s.bytes)});
        f.client.answer(n, kClientAt, n.now() + kNanosPerMs);
    });
    f.client.keysFor = [](uint64_t) { return uint8_t{0x50}; };
    f.net.addPeer(kStrangerAt, [](SimNetwork&, std::span<const SimNetwork::Sent>) {
        ADD_FAILURE() << "a frame went to a stranger";
    });

    const MatchResult r = f.play();
    EXPECT_EQ(r.ignoredInvalid, junk.size() + 1);
    EXPECT_EQ(r.ignoredStrangers, 2u);
    ASSERT_TRUE(r.client.has_value());
    EXPECT_EQ(*r.client, kClientAt);
    ASSERT_FALSE(f.frames().empty());
    EXPECT_EQ(f.frames()[0].at, 5 * kNanosPerMs) << "frame 0 leaves when the client is known";
    EXPECT_EQ(f.frames()[0].number, 0);
    EXPECT_EQ(f.frames()[0].echo, 77) << "frame 0 echoes the first keys datagram";
    EXPECT_EQ(f.frames()[1].echo, 78);
    // The stranger's fire never acted.
    for (uint8_t k : f.rules.applied) EXPECT_EQ(k & kKeyFire, 0);
}

TEST(MatchProtocol, JunkFromTheClientIsCountedAndChangesNothing) {
    Fixture f;
    f.options.frames = 6;
    f.client.delayNs = 2;
    f.client.join(f.net);
    // Between answers the client also sends junk of every size around the valid ones.
    for (size_t size : {0, 1, 7, 9, 37, 39, 1026, 65507}) {
        std::vector<uint8_t> d(std::min<size_t>(size, 100), 'z');
        f.net.post(kClientAt, d, 1, size);
    }
    auto name = nameDatagram({'b', 'o', 't'});
    name[0] = 'Z';
    f.net.post(kClientAt, name, 1);  // wrong magic on a name: junk too
    const MatchResult r = f.play();
    EXPECT_EQ(r.ignoredInvalid, 9u);
    EXPECT_EQ(r.ignoredStrangers, 0u);
    EXPECT_FALSE(r.name.has_value());
    EXPECT_EQ(r.framesPlayed, 6u);
    // Every step applied the client's answer in order.
    ASSERT_EQ(f.rules.applied.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(f.rules.applied[i], f.client.answeredKeys[i]);
}

TEST(MatchProtocol, NamesShowUpSanitisedAndOnlyFromTheClient) {
    struct Case {
        const char* what;
        std::vector<uint8_t> field;
        Endpoint from;
        bool beforeClient;
        std::optional<std::string> expected;
        uint64_t strangers;
    };
    const std::vector<Case> cases = {
        {"plain", {'f', 'e', 'l', 's'}, kClientAt, false, "fels", 0},
        {"sent before the first keys", {'e', 'a', 'r', 'l', 'y'}, kClientAt, true, "early", 0},
        {"from a stranger before the client", {'x'}, kStrangerAt, true, std::nullopt, 1},
        {"from a stranger later", {'x'}, kStrangerAt, false, std::nullopt, 1},
        {"control bytes",
         {'a', 0x1b, '[', '2', 'J', 0x07, '\n', 0x7f, 0xff, 'b'},
         kClientAt,
         false,
         "a?[2J????b",
         0},
        {"stops at the first zero", {'a', 'b', 0, 'c'}, kClientAt, false, "ab", 0},
        {"empty", {}, kClientAt, false, "", 0},
        {"full 32 bytes", std::vector<uint8_t>(32, 'n'), kClientAt, false, std::string(32, 'n'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.options.frames = 4;
        f.client.delayNs = 2;
        if (c.beforeClient) f.net.post(c.from, nameDatagram(c.field), 0);
        f.client.join(f.net);
        if (!c.beforeClient) f.net.post(c.from, nameDatagram(c.field), 1);
        const MatchResult r = f.play();
        EXPECT_EQ(r.name, c.expected);
        EXPECT_EQ(r.ignoredStrangers, c.strangers);
    }
}

TEST(MatchProtocol, FrameNumbersWrapAndPingIsEchoed) {
    Fixture f;
    f.options.frames = 600;
    f.client.join(f.net);
    const MatchResult r = f.play();
    EXPECT_EQ(r.end, EndReason::FrameLimit);
    EXPECT_EQ(r.framesPlayed, 600u);
    ASSERT_EQ(f.frames().size(), 600u);
    for (uint32_t n = 0; n < 600; ++n) {
        EXPECT_EQ(f.frames()[n].frame, n);
        EXPECT_EQ(f.frames()[n].number, n % 256);
        // The client's datagrams carry pings 1, 2, 3, ... and wrap; frame n echoes n + 1.
        EXPECT_EQ(f.frames()[n].echo, static_cast<uint8_t>(n + 1));
    }
    EXPECT_EQ(f.frames()[256].number, 0);
}

TEST(MatchEnd, GameOverEndsTheMatchAfterItsFrame) {
    Fixture f;
    f.rules = ScriptRules(7);
    f.client.join(f.net);
    const MatchResult r = f.play();
    EXPECT_EQ(r.end, EndReason::GameOver);
    EXPECT_EQ(r.framesPlayed, 8u);
    EXPECT_EQ(f.frames().back().frame, 7u);
}

TEST(MatchEnd, AnInterruptionEndsTheMatch) {
    Fixture f;
    f.client.delayNs = 10 * kNanosPerMs;
    f.client.join(f.net);
    f.net.interruptAt(35 * kNanosPerMs);
    const MatchResult r = f.play();
    EXPECT_EQ(r.end, EndReason::Interrupted);
    EXPECT_EQ(r.framesPlayed, 4u);
}

TEST(MatchEnd, NoClientWithinTheDeadline) {
    Fixture f;
    f.options.clientDeadline = true;
    f.options.abortNs = 300 * kNanosPerMs;
    f.net.post(kStrangerAt, std::vector<uint8_t>{'h', 'i'}, 0);
    const MatchResult r = f.play();
    EXPECT_EQ(r.end, EndReason::PlayerSilent);
    EXPECT_EQ(r.framesPlayed, 0u);
    EXPECT_EQ(f.net.now(), 300 * kNanosPerMs);
    EXPECT_NE(r.error.find("300 ms"), std::string::npos);
}

TEST(Lockstep, NoFrameBeforeTheAnswerAndTheAnswerActsOnTheNextFrame) {
    Fixture f;
    f.client.delayNs = 40 * kNanosPerMs;  // a slow but punctual player
    f.client.join(f.net);
    const MatchResult r = f.play();
    EXPECT_EQ(r.lateAnswers, 0u);
    ASSERT_EQ(f.frames().size(), 20u);
    for (size_t n = 1; n < f.frames().size(); ++n) {
        // Frame n left only after the answer to frame n-1 arrived, and it carries its keys.
        EXPECT_GE(f.frames()[n].at, f.client.answerArrivals[n - 1]);
        EXPECT_EQ(f.frames()[n].keys, f.client.answeredKeys[n - 1]);
    }
}

TEST(Lockstep, LateAnswersApplyThePreviousKeysAndSilenceAborts) {
    Fixture f;
    f.options.frames = 1000;
    f.options.lateNs = 100 * kNanosPerMs;
    f.options.abortNs = 1000 * kNanosPerMs;
    f.client.maxAnswers = 5;  // answers frames 0..4, then never again
    f.client.join(f.net);
    const MatchResult r = f.play();
    EXPECT_EQ(r.end, EndReason::PlayerSilent);
    EXPECT_FALSE(r.error.empty());
    // The last answer came at time 0; from then a frame every 100 ms, each one late, until
    // one second of silence. The frame due at that very moment is not sent.
    EXPECT_EQ(r.lateAnswers, 9u);
    EXPECT_EQ(f.net.now(), 1000 * kNanosPerMs);
    EXPECT_EQ(r.framesPlayed, 15u);
    for (size_t n = 6; n < f.frames().size(); ++n) {
        EXPECT_EQ(f.frames()[n].keys, f.client.answeredKeys[4]) << "previous keys";
        EXPECT_EQ(f.frames()[n].at - f.frames()[n - 1].at, 100 * kNanosPerMs);
    }
}

TEST(Lockstep, AnAnswerAfterTheLateLimitCountsForTheNextFrame) {
    Fixture f;
    f.options.frames = 5;
    f.options.lateNs = 100 * kNanosPerMs;
    f.client.delayNs = 150 * kNanosPerMs;
    f.client.join(f.net);
    const MatchResult r = f.play();
    EXPECT_EQ(r.end, EndReason::FrameLimit);
    EXPECT_GE(r.lateAnswers, 1u);
}

// A player that saw no frame yet sends its name and its first keys datagram again (felsbot does,
// about once a second). The copy can reach the server after frame 0 went out, queued behind the
// first datagram or over a slow link, even behind the first answer (the client's own socket is
// read first), and answers no frame: not waited on, stepped on, counted as keys received or
// recorded. A copy without the name before it is an answer as before (a client whose pings never
// change is taken at its word), and so is the name and a datagram that is not the first's.
TEST(Lockstep, TheFirstKeysSentAgainWithTheNameAnswerNoFrame) {
    constexpr Nanos kAnswerNs = 10 * kNanosPerMs;  // frame 0 leaves at 0, its answer comes then
    struct Case {
        const char* what;
        Nanos at;  // when the copy arrives
        bool withName;
        uint8_t ping;     // of the copy: 1 is the first datagram's, 2 the first answer's
        uint64_t resent;  // MatchResult::keysResent
        size_t frame;     // the frame that the copy, or else the answer, sends
        Nanos frameLeaves;
    };
    const Case cases[] = {
        {"queued behind the first datagram", 0, true, 1, 1, 1, kAnswerNs},
        {"after frame 0 went out", 5 * kNanosPerMs, true, 1, 1, 1, kAnswerNs},
        {"without the name", 5 * kNanosPerMs, false, 1, 0, 1, 5 * kNanosPerMs},
        {"the name and the answer's copy", kAnswerNs + 1000, true, 2, 0, 2, kAnswerNs + 1000},
        {"behind the first answer", kAnswerNs + 1000, true, 1, 1, 1, kAnswerNs},
        // Past the first answers the player's ping may come round to the first one's.
        {"after 17 answers", 17 * kAnswerNs + 1000, true, 1, 0, 18, 17 * kAnswerNs + 1000},
    };
    struct KeysTap : MatchObserver {
        void keysReceived(uint8_t, uint8_t) override { ++keys; }
        uint64_t keys = 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.options.frames = 24;
        f.client.delayNs = kAnswerNs;
        f.client.join(f.net);
        // The name comes before the answer, the copy at `at`.
        if (c.withName)
            f.net.post(kClientAt, nameDatagram({'f', 'e', 'l', 's'}),
                       std::min(c.at, kAnswerNs - 1));
        f.net.post(kClientAt, keysDatagram(kIdleKeys, c.ping), c.at);
        KeysTap tap;
        const MatchResult r = f.play(&tap);
        EXPECT_EQ(r.framesPlayed, 24u);
        EXPECT_EQ(r.lateAnswers, 0u);
        EXPECT_EQ(r.keysResent, c.resent);
        EXPECT_EQ(tap.keys, r.keysReceived) << "recorded";
        ASSERT_GT(f.frames().size(), c.frame);
        EXPECT_EQ(f.frames()[c.frame].at, c.frameLeaves);
        if (c.resent == 0) continue;
        // The first datagram and the answers, but the one to the last frame, after the match.
        EXPECT_EQ(r.keysReceived, f.client.answeredKeys.size());
        // One step per answer, each on the answer to the frame before.
        ASSERT_EQ(f.frames().size(), 24u);
        for (size_t n = 1; n < f.frames().size(); ++n) {
            EXPECT_GE(f.frames()[n].at, f.client.answerArrivals[n - 1]);
            EXPECT_EQ(f.frames()[n].keys, f.client.answeredKeys[n - 1]);
            EXPECT_EQ(f.frames()[n].echo, f.client.answerPings[n - 1]);
        }
    }
}

// The keys that made each frame, by frame counter, as the client saw them.
std::map<uint32_t, uint8_t> keysByFrame(const std::vector<SimClient::Seen>& seen) {
    std::map<uint32_t, uint8_t> m;
    for (const auto& s : seen) m[s.frame] = s.keys;
    return m;
}

// Frames as the match produced them, sent or dropped.
class FrameTap : public MatchObserver {
  public:
    void frameDropped(const FrameBytes& d) override {
        dropped[listFrame({d.begin(), d.end()})] = d[6];
    }
    void frameSent(const FrameBytes& d) override {
        sent.push_back(listFrame({d.begin(), d.end()}));
    }
    std::map<uint32_t, uint8_t> dropped;  // frame counter → keys that made it
    std::vector<uint32_t> sent;
};

TEST(Faults, DropComputesAndCountsButDoesNotSendAndLockstepGoesOn) {
    Fixture f;
    f.options.frames = 400;
    f.options.faults.dropPpm = 300'000;
    f.client.delayNs = kNanosPerMs;
    f.client.join(f.net);
    FrameTap tap;
    const MatchResult r = f.play(&tap);
    EXPECT_EQ(r.framesPlayed, 400u);
    EXPECT_EQ(r.framesDropped, tap.dropped.size());
    EXPECT_GT(r.framesDropped, 80u);
    EXPECT_LT(r.framesDropped, 160u);
    EXPECT_EQ(r.lateAnswers, 0u) << "a dropped frame is not waited for";
    EXPECT_EQ(f.frames().size() + tap.dropped.size(), 400u);
    for (const auto& s : f.frames()) {
        EXPECT_EQ(tap.dropped.count(s.frame), 0u);
        EXPECT_EQ(s.number, s.frame % 256) << "frame numbers count the dropped frames";
    }
    // The frame after a dropped one was made at once with the keys already in hand, the
    // keys that made the dropped frame.
    const auto keys = keysByFrame(f.frames());
    int checked = 0;
    for (const auto& [d, k] : tap.dropped) {
        if (d == 0) continue;  // frame 0 was made by no keys
        const auto after = keys.find(d + 1);
        if (after == keys.end()) continue;
        EXPECT_EQ(after->second, k) << "frame " << d + 1;
        ++checked;
    }
    EXPECT_GT(checked, 50);
}

TEST(Faults, DupSendsAFrameTwiceInARowAndLockstepStaysOneToOne) {
    Fixture f;
    f.options.frames = 300;
    f.options.faults.dupPpm = 300'000;
    f.client.delayNs = kNanosPerMs;
    f.client.join(f.net);
    const MatchResult r = f.play();
    EXPECT_GT(r.framesDuplicated, 60u);
    EXPECT_LT(r.framesDuplicated, 120u);
    ASSERT_EQ(f.frames().size(), 300u + r.framesDuplicated);
    uint64_t twice = 0;
    uint32_t expected = 0;
    for (size_t i = 0; i < f.frames().size(); ++i) {
        const auto& s = f.frames()[i];
        if (i > 0 && s.frame == f.frames()[i - 1].frame) {
            ++twice;
            EXPECT_EQ(s.at, f.frames()[i - 1].at) << "the copy follows at once";
            EXPECT_EQ(s.echo, f.frames()[i - 1].echo);
            continue;
        }
        EXPECT_EQ(s.frame, expected++);
    }
    EXPECT_EQ(twice, r.framesDuplicated);
    // A player that drains its socket reads both copies at once and answers once.
    EXPECT_EQ(f.client.answeredKeys.size(), 300u);
    for (size_t n = 1; n < 300; ++n)
        EXPECT_EQ(f.rules.applied[n - 1], f.client.answeredKeys[n - 1]);
}

TEST(Faults, SwapSendsTwoFramesInReverseOrder) {
    Fixture f;
    f.options.frames = 300;
    f.options.faults.swapPpm = 200'000;
    f.client.delayNs = kNanosPerMs;
    f.client.join(f.net);
    const MatchResult r = f.play();
    EXPECT_GT(r.framesSwapped, 25u);
    ASSERT_EQ(f.frames().size(), 300u) << "every frame once";
    std::set<uint32_t> all;
    uint64_t reversed = 0;
    for (size_t i = 0; i < f.frames().size(); ++i) {
        all.insert(f.frames()[i].frame);
        if (i > 0 && f.frames()[i].frame < f.frames()[i - 1].frame) {
            ++reversed;
            const auto& later = f.frames()[i - 1];
            const auto& earlier = f.frames()[i];
            EXPECT_EQ(later.frame, earlier.frame + 1);
            EXPECT_EQ(later.at, earlier.at) << "the pair leaves together";
            // The held frame was not waited for: the later one has the same keys.
            EXPECT_EQ(later.keys, earlier.keys);
        }
    }
    EXPECT_EQ(all.size(), 300u);
    EXPECT_EQ(reversed, r.framesSwapped);
}

TEST(Faults, KeysDelayAppliesKeysDFramesLate) {
    for (uint32_t delay : {0u, 1u, 3u}) {
        SCOPED_TRACE(delay);
        Fixture f;
        f.options.frames = 40;
        f.options.faults.keysDelayFrames = delay;
        f.client.join(f.net);
        const MatchResult r = f.play();
        ASSERT_EQ(f.rules.applied.size(), 39u);
        for (size_t i = 0; i < f.rules.applied.size(); ++i) {
            // Step i makes frame i+1; without delay it applies the answer to frame i.
            const uint8_t expected = i < delay ? kIdleKeys : f.client.answeredKeys[i - delay];
            EXPECT_EQ(f.rules.applied[i], expected) << "step " << i;
        }
        EXPECT_EQ(f.frames()[5].echo, 6) << "the echo is never delayed";
    }
}

// A slow uplink of L frames: the answer to frame n acts on frame n+1+L, and every frame echoes
// the answer that made it, so the client reads a latency of L; frames 0 to L echo the first
// datagram. A keys delay comes on top and moves the keys alone. The same in real time, where
// each answer arrives before the next frame is due.
TEST(Faults, LatencyHoldsTheKeysAndTheirEchoLFramesInLockstepAndRealTime) {
    struct Case {
        uint32_t latency;
        uint32_t keysDelay;
        bool realTime;
    };
    for (const Case c : {Case{0, 0, false}, Case{1, 0, false}, Case{3, 0, false}, Case{2, 1, false},
                         Case{2, 0, true}, Case{0, 2, true}}) {
        SCOPED_TRACE(testing::Message() << "latency " << c.latency << ", keys delay " << c.keysDelay
                                        << (c.realTime ? ", real time" : ""));
        Fixture f;
        f.options.frames = 40;
        f.options.faults.latencyFrames = c.latency;
        f.options.faults.keysDelayFrames = c.keysDelay;
        if (c.realTime) {
            f.options.pacing = Pacing::RealTime;
            f.options.fps = 50.0;
            f.client.delayNs = kNanosPerMs;
        }
        f.client.join(f.net);
        const MatchResult r = f.play();
        EXPECT_EQ(r.lateAnswers, 0u);
        ASSERT_EQ(f.rules.applied.size(), 39u);
        const uint32_t lag = c.latency + c.keysDelay;
        for (size_t i = 0; i < f.rules.applied.size(); ++i) {
            const uint8_t expected = i < lag ? kIdleKeys : f.client.answeredKeys[i - lag];
            EXPECT_EQ(f.rules.applied[i], expected) << "step " << i;
        }
        ASSERT_EQ(f.frames().size(), 40u);
        for (uint32_t n = 0; n < 40; ++n) {
            // The client sent ping 1 first and one more with each answer: n + 1 by frame n.
            const uint32_t echo = n < c.latency ? 1 : n + 1 - c.latency;
            EXPECT_EQ(f.frames()[n].echo, echo) << "frame " << n;
        }
    }
}

TEST(Faults, TheSameSeedGivesTheSameFaultsAndTheStreamIsTheSeeds) {
    auto run = [](uint64_t seed) {
        Fixture f;
        f.options.seed = seed;
        f.options.frames = 200;
        f.options.faults = {100'000, 100'000, 100'000, 0};
        f.client.delayNs = kNanosPerMs;
        f.client.join(f.net);
        f.play();
        std::vector<uint32_t> order;
        for (const auto& s : f.frames()) order.push_back(s.frame);
        return order;
    };
    EXPECT_EQ(run(5), run(5));
    EXPECT_NE(run(5), run(6));
}

// How far behind the newest frame the keys that made each frame were decided, in frames:
// frame m+1 should be made by the answer to frame m (lag 0). The echo of a frame names the
// answer that made it (lockstep applies the newest keys, and there is no keys delay here);
// the client knows which frame it had read when it made each answer.
std::vector<uint32_t> keysLag(const SimClient& c) {
    std::vector<uint32_t> lags;
    std::array<std::optional<size_t>, 256> byPing{};
    size_t next = 0;
    for (const auto& s : c.seen) {
        while (next < c.answerMadeAt.size() && c.answerMadeAt[next] <= s.at) {
            byPing[c.answerPings[next]] = next;
            ++next;
        }
        if (s.frame == 0 || !byPing[s.echo]) continue;
        lags.push_back(s.frame - 1 - c.answeredFrame[*byPing[s.echo]]);
    }
    return lags;
}

TEST(Faults, ADrainingPlayerStaysInStepThroughCopiesAndSwaps) {
    for (auto [dup, swap] : {std::pair{1'000'000u, 0u}, {300'000u, 300'000u}}) {
        SCOPED_TRACE(swap);
        Fixture f;
        f.options.frames = 2000;
        f.options.faults.dupPpm = dup;
        f.options.faults.swapPpm = swap;
        f.client.delayNs = kNanosPerMs;
        f.client.join(f.net);
        const MatchResult r = f.play();
        EXPECT_EQ(r.lateAnswers, 0u);
        const auto lags = keysLag(f.client);
        EXPECT_GT(lags.size(), 1900u);
        // Only the later frame of a swapped pair is made without waiting, one frame behind.
        EXPECT_LE(*std::max_element(lags.begin(), lags.end()), 1u);
        EXPECT_EQ(static_cast<uint64_t>(std::count(lags.begin(), lags.end(), 1u)), r.framesSwapped);
    }
}

// A player that answers every datagram in a pass of its own answers the second copy of a
// duplicated frame too, and that stale answer is taken for the next one. Queued answers are
// merged into one step, so the lead this gives the server is bounded by how many answers fit
// into the player's round trip, and it does not grow as the match goes on.
TEST(Faults, StaleAnswersToCopiesLeaveTheServerABoundedLead) {
    for (auto [dup, swap] : {std::pair{1'000'000u, 0u}, {300'000u, 300'000u}}) {
        SCOPED_TRACE(swap);
        Fixture f;
        f.options.frames = 8000;
        f.options.faults.dupPpm = dup;
        f.options.faults.swapPpm = swap;
        f.client.mode = SimClient::Mode::EachDatagram;
        f.client.delayNs = kNanosPerMs;
        f.client.gapNs = 300'000;  // each stale answer trails the one before by 0.3 ms
        f.client.join(f.net);
        const MatchResult r = f.play();
        EXPECT_EQ(r.end, EndReason::FrameLimit);
        // Every step was taken on a wait that read an answer: never more steps than answers.
        EXPECT_LE(r.framesPlayed - 1 - r.framesSwapped, r.keysReceived - 1);
        const auto lags = keysLag(f.client);
        ASSERT_GT(lags.size(), 4000u);
        const auto half = lags.begin() + static_cast<std::ptrdiff_t>(lags.size() / 2);
        const uint32_t early = *std::max_element(lags.begin(), half);
        const uint32_t late = *std::max_element(half, lags.end());
        // Round trip 1 ms over 0.3 ms between answers: a handful of frames, and no growth.
        EXPECT_LE(early, 20u);
        EXPECT_LE(late, early + 1);
    }
}

TEST(RealTime, FrameDueTimesAreAbsolute) {
    // 60 fps: a period of 16.67 ms that no whole number of nanoseconds matches.
    EXPECT_EQ(Match::frameDue(1000, 60'000, 0), 1000);
    EXPECT_EQ(Match::frameDue(1000, 60'000, 1), 1000 + 16'666'667);
    EXPECT_EQ(Match::frameDue(1000, 60'000, 2), 1000 + 33'333'333);
    EXPECT_EQ(Match::frameDue(1000, 60'000, 3), 1000 + 50'000'000);
    EXPECT_EQ(Match::frameDue(0, 60'000, 18'000), 300 * kNanosPerSecond);
    EXPECT_EQ(Match::frameDue(0, 60'000, 4'000'000'000u), Nanos{66'666'666'666'666'667});
    EXPECT_EQ(Match::frameDue(0, 1'000, 7), 7 * kNanosPerSecond);
    EXPECT_EQ(Match::frameDue(0, 59'940, 59'940), 1000 * kNanosPerSecond);
    EXPECT_EQ(fpsToMilli(59.94), 59'940u);
}

TEST(RealTime, FramesKeepTheirScheduleAfterASlowStep) {
    Fixture f;
    f.options.pacing = Pacing::RealTime;
    f.options.fps = 50.0;  // 20 ms
    f.options.frames = 30;
    // Frame 10 takes 70 ms to compute; every other step takes no time.
    f.rules = ScriptRules(UINT32_MAX, &f.net,
                          [](uint32_t frame) { return frame == 10 ? 70 * kNanosPerMs : Nanos{0}; });
    f.client.delayNs = 2 * kNanosPerMs;
    f.net.elapse(123 * kNanosPerMs);  // the client comes at some time
    f.client.join(f.net);
    const MatchResult r = f.play();
    const Nanos start = 123 * kNanosPerMs;
    ASSERT_EQ(f.frames().size(), 30u);
    for (uint32_t n = 0; n < 30; ++n) {
        const Nanos due = start + n * 20 * kNanosPerMs;
        const Nanos at = f.frames()[n].at;
        if (n < 10 || n > 13) {
            EXPECT_EQ(at, due) << "frame " << n;
        } else {
            // 10 leaves 70 ms late; 11, 12, 13 were due meanwhile and follow at once.
            EXPECT_EQ(at, start + 270 * kNanosPerMs) << "frame " << n;
        }
    }
    // Every frame not held up applied the answer to the frame before.
    EXPECT_EQ(f.frames()[5].keys, f.client.answeredKeys[4]);
    EXPECT_EQ(r.end, EndReason::FrameLimit);
}

TEST(RealTime, EachStepAppliesTheNewestKeysAndLateOnesAreCounted) {
    struct Case {
        Nanos delay;
        uint32_t lag;  // frames between a frame and the answer that acts on the next
        bool late;
    };
    for (const Case c : {Case{kNanosPerMs, 0, false}, Case{25 * kNanosPerMs, 1, true},
                         Case{45 * kNanosPerMs, 2, true}}) {
        SCOPED_TRACE(c.delay);
        Fixture f;
        f.options.pacing = Pacing::RealTime;
        f.options.fps = 50.0;
        f.options.frames = 60;
        f.client.delayNs = c.delay;
        f.client.join(f.net);
        const MatchResult r = f.play();
        EXPECT_EQ(r.lateAnswers > 0, c.late);
        // The client answers each frame it reads (one per batch); frame n+1 is made by the
        // newest answer that arrived before it, the answer to frame n - lag.
        for (uint32_t n = 10; n + 1 < 60; ++n) {
            const auto& next = f.frames()[n + 1];
            EXPECT_EQ(next.frame, n + 1);
            EXPECT_EQ(next.keys, f.client.answeredKeys[n - c.lag]) << "frame " << n + 1;
        }
    }
}

// Two answers in one interval: the step applies the later, and the earlier one is counted as
// overwritten in real time. Lockstep merges queued answers by design and counts nothing.
TEST(RealTime, AnswersReplacedWithinOneIntervalAreCountedAsOverwritten) {
    struct Case {
        Pacing pacing;
        uint32_t dupPpm;
        bool overwritten;
    };
    for (const Case c : {Case{Pacing::RealTime, kPpmOne, true}, Case{Pacing::RealTime, 0, false},
                         Case{Pacing::Lockstep, kPpmOne, false}}) {
        SCOPED_TRACE(static_cast<int>(c.pacing) * 10 + (c.dupPpm > 0));
        Fixture f;
        f.options.pacing = c.pacing;
        f.options.fps = 50.0;
        f.options.frames = 40;
        f.options.faults.dupPpm = c.dupPpm;
        // Each copy of a frame is answered on its own, 1 ms apart: well inside one interval.
        f.client.mode = SimClient::Mode::EachDatagram;
        f.client.delayNs = kNanosPerMs;
        f.client.gapNs = kNanosPerMs;
        f.client.join(f.net);
        const MatchResult r = f.play();
        EXPECT_EQ(r.lateAnswers, 0u);
        // Every frame but the last is answered twice; the later answer of each pair counts.
        EXPECT_EQ(r.answersOverwritten, c.overwritten ? 39u : 0u);
        if (c.overwritten) {
            for (uint32_t n = 1; n + 1 < 40; ++n)
                EXPECT_EQ(f.frames()[2 * (n + 1)].keys, f.client.answeredKeys[2 * n + 1]) << n;
        }
    }
}

// Every frame swapped: even frames are held for their odd partner. A real-time match that ends
// early on an even frame still sends that frame, so every frame played goes out once.
TEST(RealTime, AFrameHeldForASwapGoesOutWhenTheMatchEndsEarly) {
    struct Case {
        const char* what;
        uint64_t maxAnswers;  // the client falls silent after these
        Nanos interruptAt;    // or the player exits then
    };
    int endedHolding = 0;
    for (const Case c :
         {Case{"silent after 10", 10, kForever}, Case{"silent after 11", 11, kForever},
          Case{"exits at 305 ms", UINT64_MAX, 305 * kNanosPerMs},
          Case{"exits at 315 ms", UINT64_MAX, 315 * kNanosPerMs}}) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.options.pacing = Pacing::RealTime;
        f.options.fps = 100.0;
        f.options.frames = 100000;
        f.options.abortNs = 500 * kNanosPerMs;
        f.options.faults.swapPpm = kPpmOne;
        f.client.maxAnswers = c.maxAnswers;
        f.net.interruptAt(c.interruptAt);
        f.client.join(f.net);
        RecordingWriter recording;
        recording.header(RecordingHeader{});
        RecordingObserver recorder(recording);
        const MatchResult r = f.play(&recorder);
        ASSERT_NE(r.end, EndReason::FrameLimit);
        if (r.framesPlayed % 2 == 1) ++endedHolding;
        std::multiset<uint32_t> sent;
        for (const auto& s : f.frames()) sent.insert(s.frame);
        ASSERT_EQ(sent.size(), r.framesPlayed);
        for (uint32_t n = 0; n < r.framesPlayed; ++n) EXPECT_EQ(sent.count(n), 1u) << n;
        EXPECT_EQ(r.framesSwapped, r.framesPlayed / 2) << "pairs that went out";
        // The recording holds every frame, the one sent alone included.
        RecordingReader reader;
        std::string error;
        ASSERT_TRUE(reader.openBytes(recording.bytes(), error)) << error;
        Record rec;
        uint64_t recorded = 0;
        while (reader.next(rec)) recorded += rec.kind == RecordKind::FrameSent ? 1 : 0;
        EXPECT_EQ(recorded, r.framesPlayed);
    }
    EXPECT_GE(endedHolding, 2) << "cases that end with a frame held";
}

TEST(RealTime, SilenceAbortsTheMatch) {
    Fixture f;
    f.options.pacing = Pacing::RealTime;
    f.options.fps = 100.0;
    f.options.frames = 100000;
    f.options.abortNs = 500 * kNanosPerMs;
    f.client.maxAnswers = 10;
    f.client.join(f.net);
    const MatchResult r = f.play();
    EXPECT_EQ(r.end, EndReason::PlayerSilent);
    // The last answer arrived at 90 ms (frame 9 left then); half a second later it ends.
    EXPECT_EQ(f.net.now(), 590 * kNanosPerMs);
    EXPECT_EQ(r.framesPlayed, 59u);
}

// A flood on the in-process network: whenever the match waits and nothing of the network is
// due, a stranger's junk datagram is there, kGapNs after the one before, so the wait never
// times out. Past kRunaway datagrams it reports Interrupted, so that a match that only ends on
// a timeout fails its test instead of running for ever.
class FloodedNetwork : public Transport {
  public:
    static constexpr Nanos kGapNs = 2000;
    static constexpr uint64_t kRunaway = 20'000'000;
    explicit FloodedNetwork(SimNetwork& net) : net_(net) {}
    ReceiveResult receive(Datagram& out, Nanos deadline) override {
        const ReceiveResult r = net_.receive(out, net_.now());
        if (r != ReceiveResult::Timeout) return r;
        if (++junk_ > kRunaway) return ReceiveResult::Interrupted;
        if (deadline != kForever && deadline > net_.now())
            net_.elapse(std::min(kGapNs, deadline - net_.now() + kGapNs));
        else
            net_.elapse(kGapNs);
        out.from = kStrangerAt;
        out.size = 3;
        out.bytes[0] = 'x';
        return ReceiveResult::Received;
    }
    void send(std::span<const uint8_t> bytes, const Endpoint& to) override { net_.send(bytes, to); }
    uint64_t junk() const { return junk_; }

  private:
    SimNetwork& net_;
    uint64_t junk_ = 0;
};

// Under the flood the deadlines hold as on a quiet network, each within two flood gaps (the
// datagram that shows it passed, and one more read to see whether an answer is queued):
// no client, late answers and silence in lockstep, silence and the frame schedule in real time.
TEST(Flood, DeadlinesHoldAsWithoutIt) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> setUp;
    };
    const std::vector<Case> cases = {
        {"no client",
         [](Fixture& f) {
             f.options.clientDeadline = true;
             f.options.abortNs = 300 * kNanosPerMs;
         }},
        {"lockstep late and silent",
         [](Fixture& f) {
             f.options.frames = 1000;
             f.options.lateNs = 100 * kNanosPerMs;
             f.options.abortNs = 1000 * kNanosPerMs;
             f.client.maxAnswers = 5;
             f.client.join(f.net);
         }},
        {"real time silent",
         [](Fixture& f) {
             f.options.pacing = Pacing::RealTime;
             f.options.fps = 100.0;
             f.options.frames = 100000;
             f.options.abortNs = 500 * kNanosPerMs;
             f.client.maxAnswers = 10;
             f.client.join(f.net);
         }},
        {"real time schedule",
         [](Fixture& f) {
             f.options.pacing = Pacing::RealTime;
             f.options.frames = 120;
             f.client.delayNs = 3 * kNanosPerMs;
             f.client.join(f.net);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture quiet, flooded;
        c.setUp(quiet);
        c.setUp(flooded);
        const MatchResult q = quiet.play();
        FloodedNetwork flood(flooded.net);
        const MatchResult r = Match(flooded.options, flooded.rules, flood, flooded.net).run();
        flooded.net.flush();
        EXPECT_GT(flood.junk(), 1000u);
        EXPECT_LE(flood.junk(), FloodedNetwork::kRunaway) << "the match waited for the flood";
        EXPECT_EQ(r.end, q.end);
        EXPECT_EQ(r.framesPlayed, q.framesPlayed);
        EXPECT_EQ(r.lateAnswers, q.lateAnswers);
        EXPECT_EQ(r.error, q.error);
        ASSERT_EQ(flooded.frames().size(), quiet.frames().size());
        // Every frame comes as long after the frame before as on the quiet network (lockstep
        // deadlines run from the frame sent), up to two gaps later.
        std::vector<Nanos> q0 = {0}, f0 = {0};
        for (size_t n = 0; n < quiet.frames().size(); ++n) {
            q0.push_back(quiet.frames()[n].at);
            f0.push_back(flooded.frames()[n].at);
            EXPECT_EQ(flooded.frames()[n].keys, quiet.frames()[n].keys);
        }
        // The end is due at a time of its own (the silence runs from the last answer), which
        // the small lags of the frames before move on by no more than their sum.
        EXPECT_GE(flooded.net.now(), quiet.net.now());
        EXPECT_LE(flooded.net.now(), quiet.net.now() + 2 * FloodedNetwork::kGapNs *
                                                           static_cast<Nanos>(r.framesPlayed + 1));
        for (size_t i = 1; i < q0.size(); ++i) {
            const Nanos lag = (f0[i] - f0[i - 1]) - (q0[i] - q0[i - 1]);
            EXPECT_GE(lag, -2 * FloodedNetwork::kGapNs) << i;
            EXPECT_LE(lag, 2 * FloodedNetwork::kGapNs) << i;
        }
    }
}

}  // namespace
}  // namespace fels::test
