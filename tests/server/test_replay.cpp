// With the real rules: the same seed and the same keys give the same frames, byte for byte,
// and the fault stream leaves the game's own draws alone.
#include <gtest/gtest.h>

#include "format/recording.h"
#include "server/game_adapter.h"
#include "server/net/baseline.h"
#include "server/net/observers.h"
#include "tests/server/test_support.h"

namespace fels::test {
namespace {

struct Recorded {
    std::vector<uint8_t> bytes;
    MatchResult result;
};

// Plays a lockstep match on the in-process network against `client` and records it.
Recorded record(uint64_t seed, uint32_t frames, SimClient& client, FaultOptions faults = {}) {
    SimNetwork net(kServerAt);
    GameRules rules(seed, {});
    RecordingWriter writer;
    writer.header({});
    RecordingObserver recorder(writer);
    MatchOptions options;
    options.seed = seed;
    options.frames = frames;
    options.faults = faults;
    client.join(net);
    Recorded out;
    out.result = Match(options, rules, net, net, &recorder).run();
    writer.end(out.result.framesPlayed, out.result.end);
    out.bytes = writer.bytes();
    return out;
}

std::vector<Record> records(const std::vector<uint8_t>& bytes) {
    RecordingReader r;
    std::string error;
    EXPECT_TRUE(r.openBytes(bytes, error)) << error;
    std::vector<Record> out;
    Record rec;
    while (r.next(rec)) out.push_back(rec);
    EXPECT_TRUE(r.complete()) << r.error();
    return out;
}

// Keys that change often and press fire now and then, from a fixed generator.
uint8_t busyKeys(uint64_t i) {
    const uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ULL;
    return static_cast<uint8_t>(kIdleKeys | ((h >> 59) & 0x1a));
}

TEST(Replay, TheKeysOfARecordingPlayedAgainGiveTheSameRecording) {
    SimClient first;
    first.keysFor = busyKeys;
    first.delayNs = kNanosPerMs;
    const Recorded a = record(42, 3000, first);

    // A second player that knows nothing but the keys recorded, in order.
    std::vector<uint8_t> keys;
    for (const auto& r : records(a.bytes))
        if (r.kind == RecordKind::KeysReceived) keys.push_back(r.keys);
    ASSERT_EQ(keys.size(), 3000u);  // the first datagram and one answer per frame but the last
    SimClient second;
    second.keysFor = [&](uint64_t i) { return keys[i + 1]; };
    const Recorded b = record(42, 3000, second);
    EXPECT_EQ(a.bytes, b.bytes);

    SimClient other;
    other.keysFor = busyKeys;
    EXPECT_NE(record(43, 3000, other).bytes, a.bytes) << "the seed matters";
}

TEST(Replay, FaultsLeaveTheGamesDrawsAlone) {
    // Keys that ignore what the player sees, and a player in step: with drops the game is
    // stepped with the same keys in the same order, so every frame computed must be the same
    // as without faults, sent or dropped.
    auto framesOf = [](FaultOptions faults) {
        SimClient c;
        c.keysFor = [](uint64_t) { return uint8_t{kIdleKeys | kKeyLeft}; };
        // The display lists only: the echo byte follows the player's answers, which differ.
        std::vector<std::vector<uint8_t>> lists;
        for (const auto& r : records(record(9, 1500, c, faults).bytes))
            if (r.kind == RecordKind::FrameSent || r.kind == RecordKind::FrameDropped)
                lists.emplace_back(r.frame.begin(), r.frame.begin() + list::kDisplayListBytes);
        return lists;
    };
    const auto plain = framesOf({});
    const auto faulty = framesOf({200'000, 0, 0, 0});
    ASSERT_EQ(plain.size(), 1500u);
    ASSERT_EQ(faulty.size(), 1500u);
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_TRUE(plain[i] == faulty[i]) << "frame " << i;
}

TEST(Replay, BaselineMatchesAreTheSameEveryTime) {
    auto play = [](uint64_t seed) {
        SimNetwork net(kServerAt);
        GameRules rules(seed, {});
        RecordingWriter writer;
        writer.header({});
        RecordingObserver recorder(writer);
        BaselinePlayer baseline;
        baseline.join(net, kClientAt);
        MatchOptions options;
        options.frames = 5000;
        const MatchResult r = Match(options, rules, net, net, &recorder).run();
        EXPECT_EQ(r.name, "baseline");
        EXPECT_GT(r.stats.shotsFired, 0);
        return writer.bytes();
    };
    EXPECT_EQ(play(3), play(3));
}

}  // namespace
}  // namespace fels::test
