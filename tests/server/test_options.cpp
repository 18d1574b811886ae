// The command line as parsed, and the report as printed, without a process.
#include <gtest/gtest.h>

#include <cstdio>

#include "server/net/observers.h"
#include "server/net/options.h"
#include "server/net/report.h"

namespace fels {
namespace {

ServerOptions parsed(std::vector<std::string> args) {
    ServerOptions o;
    std::string error;
    EXPECT_TRUE(parseOptions(args, o, error)) << error;
    return o;
}

TEST(Options, DefaultsAreALockstepMatchOfFiveMinutesOnTheLoopback) {
    const ServerOptions o = parsed({});
    EXPECT_EQ(o.bindAddress, 0x7f000001u);
    EXPECT_EQ(o.seed, 1u);
    EXPECT_EQ(o.frames, 18000u);
    EXPECT_EQ(o.pacing, Pacing::Lockstep);
    const MatchOptions m = o.matchOptions();
    EXPECT_EQ(m.lateNs, kNanosPerSecond);
    EXPECT_EQ(m.abortNs, 10 * kNanosPerSecond);
    EXPECT_FALSE(m.clientDeadline);
    EXPECT_EQ(m.faults.dropPpm, 0u);
}

TEST(Options, EveryOptionTakesItsValueEitherWay) {
    const ServerOptions o = parsed({"--bind=127.0.0.9",
                                    "--seed",
                                    "18446744073709551615",
                                    "--frames=5",
                                    "--continue",
                                    "--run-player",
                                    "./p",
                                    "--record",
                                    "r.rec",
                                    "--json=j.json",
                                    "--drop",
                                    "0.25",
                                    "--dup=1",
                                    "--swap",
                                    "0.000001",
                                    "--keys-delay",
                                    "3",
                                    "--latency=30",
                                    "--late-ms=20",
                                    "--abort-ms",
                                    "400"});
    EXPECT_EQ(o.bindAddress, 0x7f000009u);
    EXPECT_EQ(o.bindText, "127.0.0.9");
    EXPECT_EQ(o.seed, UINT64_MAX);
    EXPECT_EQ(o.frames, 5u);
    EXPECT_TRUE(o.continueAfterGameOver);
    EXPECT_EQ(o.runPlayer, "./p");
    EXPECT_EQ(o.recordPath, "r.rec");
    EXPECT_EQ(o.jsonPath, "j.json");
    const MatchOptions m = o.matchOptions();
    EXPECT_EQ(m.faults.dropPpm, 250'000u);
    EXPECT_EQ(m.faults.dupPpm, 1'000'000u);
    EXPECT_EQ(m.faults.swapPpm, 1u);
    EXPECT_EQ(m.faults.keysDelayFrames, 3u);
    EXPECT_EQ(m.faults.latencyFrames, 30u);
    EXPECT_EQ(m.lateNs, 20 * kNanosPerMs);
    EXPECT_EQ(m.abortNs, 400 * kNanosPerMs);
    EXPECT_TRUE(m.clientDeadline) << "a player the server starts must show up in time";
}

TEST(Options, FpsAloneIsSixtyAndTakesARateAfterItOrAfterAnEqualsSign) {
    struct Case {
        std::vector<std::string> args;
        double fps;
    };
    for (const auto& c : std::vector<Case>{{{"--fps"}, 60},
                                           {{"--fps", "--seed", "3"}, 60},
                                           {{"--fps=30"}, 30},
                                           {{"--fps", "59.94"}, 59.94},
                                           {{"--seed", "3", "--fps"}, 60}}) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ServerOptions o = parsed(c.args);
        EXPECT_EQ(o.pacing, Pacing::RealTime);
        EXPECT_DOUBLE_EQ(o.fps, c.fps);
    }
    EXPECT_EQ(parsed({"--fps", "--seed", "3"}).seed, 3u);
}

TEST(Report, ShowsEveryCountAndTheJsonAgrees) {
    MatchReport r;
    r.program = "felsbot";
    r.seed = 7;
    r.frameLimit = 18000;
    r.result.framesPlayed = 18000;
    r.result.name = "fels";
    r.result.stats.score = 12340;
    r.result.stats.wavesCleared = 3;
    r.result.stats.shipsLost = 2;
    r.result.stats.shotsFired = 400;
    r.result.stats.hitsLargeRock = 10;
    r.result.stats.hitsMediumRock = 20;
    r.result.stats.hitsSmallRock = 30;
    r.result.stats.hitsLargeSaucer = 1;
    r.result.stats.hitsSmallSaucer = 2;
    r.result.stats.saucersDestroyed = 4;
    r.result.lateAnswers = 5;
    r.result.framesDropped = 6;
    r.result.framesDuplicated = 7;
    r.result.framesSwapped = 8;
    r.result.ignoredInvalid = 9;
    r.result.ignoredStrangers = 10;
    r.playerExit = PlayerExit{true, 9};
    const std::string text = formatReport(r);
    for (const char* line :
         {"player             fels\n", "seed               7\n", "pacing             lockstep\n",
          "frames played      18000 of 18000\n", "score              12340\n",
          "waves cleared      3\n", "ships lost         2\n", "shots fired        400\n",
          "hits               large rocks 10, medium rocks 20, small rocks 30, large saucers 1, "
          "small saucers 2\n",
          "accuracy           15.8 %\n", "saucers destroyed  4\n", "late answers       5\n",
          "frames dropped     6\n", "frames duplicated  7\n", "frames swapped     8\n",
          "datagrams ignored  19 (9 malformed, 10 from other senders)\n",
          "player exit        killed by signal 9\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    const std::string json = formatReportJson(r);
    for (const char* field :
         {"\"player\": \"fels\",", "\"score\": 12340,", "\"accuracy\": 0.1575,",
          "\"hits\": {\"large_rock\": 10, \"medium_rock\": 20, \"small_rock\": 30, "
          "\"large_saucer\": 1, \"small_saucer\": 2},",
          "\"datagrams_ignored\": 19,", "\"fps\": null,",
          "\"player_exit\": {\"signalled\": true, \"code\": 9}\n}"})
        EXPECT_NE(json.find(field), std::string::npos) << field << json;

    // The latency is shown only when set, so that reports without it read as they always did.
    EXPECT_EQ(text.find("latency"), std::string::npos) << text;
    EXPECT_EQ(json.find("latency"), std::string::npos) << json;
    r.latencyFrames = 2;
    EXPECT_NE(formatReport(r).find("pacing             lockstep\nlatency            2 frames\n"),
              std::string::npos)
        << formatReport(r);
    EXPECT_NE(formatReportJson(r).find("\"fps\": null,\n  \"latency_frames\": 2,\n"),
              std::string::npos)
        << formatReportJson(r);
    r.latencyFrames = 0;

    r.result.name.reset();
    r.result.stats.shotsFired = 0;
    EXPECT_NE(formatReport(r).find("player             (no name sent)\n"), std::string::npos);
    EXPECT_NE(formatReport(r).find("accuracy           0.0 %\n"), std::string::npos);
    EXPECT_NE(formatReportJson(r).find("\"player\": null,"), std::string::npos);
}

}  // namespace
}  // namespace fels

namespace fels {
namespace {

struct ManualClock : Clock {
    Nanos t = 0;
    Nanos now() const override { return t; }
};

struct StillRules : Rules {
    void step(uint8_t) override {}
    void writeDisplayList(DisplayList&) const override {}
    GameStats stats() const override {
        GameStats s;
        s.score = 1230;
        return s;
    }
    int ships() const override { return 2; }
    bool over() const override { return false; }
};

std::string progressText(bool enabled, const std::vector<Nanos>& times) {
    std::FILE* f = std::tmpfile();
    ManualClock clock;
    StillRules rules;
    ProgressLine line(f, clock, enabled);
    uint32_t frame = 0;
    for (Nanos t : times) {
        clock.t = t;
        line.frameDone(frame++, rules);
    }
    line.finish();
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(f);
    return text;
}

TEST(ProgressLine, AtMostTwiceASecondAndOnlyWhenEnabled) {
    const std::vector<Nanos> ms = {0, 100, 499, 500, 900, 999, 1000, 1001};
    std::vector<Nanos> times;
    for (Nanos t : ms) times.push_back(t * kNanosPerMs);
    EXPECT_EQ(progressText(true, times),
              "\rframe 0  score 1230  ships 2   \rframe 3  score 1230  ships 2   "
              "\rframe 6  score 1230  ships 2   \n");
    EXPECT_EQ(progressText(false, times), "");
}

}  // namespace
}  // namespace fels
