// The in-process match against the same match over UDP lockstep: felsserver --run-player
// felsbot on the same seed and conditions gives the same report figures and the same
// recording, byte for byte, without faults and with dropped frames and late keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arena/in_process.h"
#include "arena/match_line.h"
#include "format/recording.h"
#include "tests/matches/match_runner.h"
#include "tests/support/scratch_dir.h"

namespace arena {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    uint64_t seed;
    Conditions conditions;
    std::vector<std::string> serverArgs;  // felsserver's options for the same conditions
};

std::vector<Case> cases() {
    Conditions dropped;
    dropped.frames = 6000;
    dropped.dropPpm = 100'000;
    Conditions late;
    late.frames = 6000;
    late.keysDelayFrames = 2;
    Conditions both;
    both.frames = 6000;
    both.dropPpm = 50'000;
    both.keysDelayFrames = 1;
    both.continueAfterGameOver = true;
    Conditions slow;
    slow.frames = 6000;
    slow.latencyFrames = 2;
    Conditions slowLossy;
    slowLossy.frames = 6000;
    slowLossy.latencyFrames = 3;
    slowLossy.keysDelayFrames = 1;
    slowLossy.dropPpm = 50'000;
    return {
        {"seed1", 1, {}, {}},
        {"seed2", 2, {}, {}},
        {"seed3", 3, {}, {}},
        {"drop", 4, dropped, {"--frames", "6000", "--drop", "0.1"}},
        {"keys_delay", 5, late, {"--frames", "6000", "--keys-delay", "2"}},
        // A seed on which the player lost its last ship early (1,763 frames when this was
        // written), so that the end at game over is compared too; the comparison holds either way.
        {"game_over", 867, {}, {}},
        {"drop_keys_delay_continue",
         6,
         both,
         {"--frames", "6000", "--drop", "0.05", "--keys-delay", "1", "--continue"}},
        {"latency", 7, slow, {"--frames", "6000", "--latency", "2"}},
        {"latency_keys_delay_drop",
         8,
         slowLossy,
         {"--frames", "6000", "--latency", "3", "--keys-delay", "1", "--drop", "0.05"}},
    };
}

class AgainstServer : public fels::test::ScratchDirTest {
  protected:
};

TEST_F(AgainstServer, SameReportAndRecording) {
    const std::vector<Case> all = cases();
    std::vector<std::vector<std::string>> args;
    for (const Case& c : all) {
        std::vector<std::string> a = {"--seed", std::to_string(c.seed), "--record",
                                      (dir_ / (std::string(c.name) + ".rec")).string()};
        a.insert(a.end(), c.serverArgs.begin(), c.serverArgs.end());
        args.push_back(a);
    }
    fels::matches::MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = FELSBOT_PATH;
    plan.parallel = 3;
    plan.firstOctet = 221;
    const auto outcomes = fels::matches::runMatches(plan, args);

    for (size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        const fels::matches::MatchOutcome& o = outcomes[i];
        SCOPED_TRACE(std::string(c.name) + ": " + o.summary());
        ASSERT_EQ(o.exitStatus, 0);
        // A late answer over loopback (a machine stalled for a second) would change the match.
        ASSERT_EQ(o.number("late_answers"), 0);

        fels::RecordingWriter recording;  // in memory
        const Played p = playMatch(c.seed, c.conditions, &recording);
        const MatchLine l = lineOf(p, c.conditions, "test");
        EXPECT_EQ(l.score, o.number("score"));
        EXPECT_EQ(l.wavesCleared, o.number("waves_cleared"));
        EXPECT_EQ(l.shipsLost, o.number("ships_lost"));
        EXPECT_EQ(l.shotsFired, o.number("shots_fired"));
        EXPECT_EQ(l.framesPlayed, o.number("frames_played"));
        EXPECT_EQ(l.framesDropped, o.number("frames_dropped"));
        EXPECT_EQ(l.saucersDestroyed, o.number("saucers_destroyed"));
        EXPECT_EQ(l.rocksRammed, o.number("rocks_rammed"));
        EXPECT_EQ(l.ended, o.text("ended"));
        EXPECT_EQ(std::stod(o.json.at("accuracy")), l.accuracy);
        const std::string hits = "{\"large_rock\": " + std::to_string(l.hitsLargeRock) +
                                 ", \"medium_rock\": " + std::to_string(l.hitsMediumRock) +
                                 ", \"small_rock\": " + std::to_string(l.hitsSmallRock) +
                                 ", \"large_saucer\": " + std::to_string(l.hitsLargeSaucer) +
                                 ", \"small_saucer\": " + std::to_string(l.hitsSmallSaucer) + "}";
        EXPECT_EQ(hits, o.json.at("hits"));
        EXPECT_EQ(l.scoreByMinute.size(), l.framesPlayed / kFramesPerMinute);
        if (c.conditions.dropPpm > 0) {
            EXPECT_GT(l.framesDropped, 0);
        }

        const std::string served = fels::matches::readFile(dir_ / (std::string(c.name) + ".rec"));
        const std::vector<uint8_t>& mine = recording.bytes();
        ASSERT_FALSE(served.empty());
        EXPECT_EQ(served.size(), mine.size());
        // The first differing byte, rather than two megabytes in the failure message.
        size_t same = 0;
        while (same < served.size() && same < mine.size() &&
               static_cast<uint8_t>(served[same]) == mine[same])
            ++same;
        EXPECT_EQ(same, served.size()) << "recordings differ from byte " << same;
    }
}

// Seeds and conditions are all the match depends on: two plays give the same line.
TEST(InProcess, Replays) {
    Conditions c;
    c.frames = 4000;
    c.dropPpm = 200'000;
    const MatchLine a = lineOf(playMatch(9, c), c, "v");
    const MatchLine b = lineOf(playMatch(9, c), c, "v");
    EXPECT_EQ(a, b);
    EXPECT_GT(a.score, 0);
}

}  // namespace
}  // namespace arena
