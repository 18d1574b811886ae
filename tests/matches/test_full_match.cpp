// Five-minute lockstep matches of felsbot against felsserver: the match completes, the player
// scores, its shots hit and it clears waves. The floors sit far below what the player reaches
// (over seeds 1 to 12: score 59,940 to 68,910, accuracy 67 % to 74 %, 10 or 11 waves).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/matches/match_runner.h"

namespace fels::matches {
namespace {

TEST(FullMatch, PlayerScoresAndHits) {
    MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = FELSBOT_PATH;
    plan.parallel = 2;
    plan.firstOctet = 238;
    std::vector<std::vector<std::string>> args;
    for (const char* seed : {"3", "8"})
        args.push_back({"--seed", seed, "--frames", "18000", "--continue", "--abort-ms", "5000"});
    for (const MatchOutcome& o : runMatches(plan, args)) {
        SCOPED_TRACE(o.summary());
        EXPECT_EQ(o.exitStatus, 0);
        EXPECT_TRUE(o.playedThrough());
        EXPECT_EQ(o.number("frames_played"), 18000);
        EXPECT_EQ(o.text("ended"), "frame limit");
        EXPECT_EQ(o.number("late_answers"), 0);
        EXPECT_EQ(o.number("datagrams_ignored"), 0);
        EXPECT_GE(o.number("score"), 25000);
        EXPECT_GE(o.number("saucers_destroyed"), 1);
        EXPECT_GE(o.number("waves_cleared"), 4);
        EXPECT_GE(std::stod(o.json.at("accuracy")), 0.45);
    }
}

}  // namespace
}  // namespace fels::matches
