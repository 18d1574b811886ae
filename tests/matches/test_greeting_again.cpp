// felsbot sends its first keys datagram again, with its name, about once a second until a frame
// comes. A server that holds the first datagram unread for longer (here it is stopped for 3.5 s
// right after it started the player) finds the copies queued behind it once frame 0 is out. They
// answer no frame: the lockstep match is the same as one without the stop, only the report
// counts the copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/matches/match_runner.h"

namespace fels::matches {
namespace {

namespace fs = std::filesystem;

// Fields that a lockstep match's seed and keys alone decide.
const char* const kPlayFields[] = {"frames_played", "ended",        "score",
                                   "ships_lost",    "shots_fired",  "accuracy",
                                   "rocks_rammed",  "late_answers", "saucers_destroyed"};

MatchOutcome playOne(const std::string& player, int octet) {
    MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = player;
    plan.parallel = 1;
    plan.firstOctet = octet;
    plan.timeoutSeconds = 60;
    return runMatches(plan, {{"--seed", "1", "--frames", "300"}}).front();
}

TEST(GreetingAgain, CopiesQueuedBehindTheFirstKeysAnswerNoFrame) {
    char tmpl[] = "/tmp/fels-greeting-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    // The player the server starts: it stops the server, lets it go on 3.5 s later, and is
    // felsbot from then on.
    const fs::path wrapper = dir / "stopping-player";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "kill -STOP \"$PPID\" || exit 1\n"
                              "(sleep 3.5; kill -CONT \"$PPID\") &\n"
                              "exec '"
                           << FELSBOT_PATH << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);

    const MatchOutcome quiet = playOne(FELSBOT_PATH, 236);
    const MatchOutcome stopped = playOne(wrapper.string(), 237);
    fs::remove_all(dir);
    ASSERT_EQ(quiet.exitStatus, 0) << quiet.summary();
    ASSERT_EQ(stopped.exitStatus, 0) << stopped.summary();
    EXPECT_FALSE(quiet.hasField("keys_resent")) << quiet.report;
    // 3, at 1, 2 and 3 s; fewer only if the system held the player back too.
    EXPECT_GE(stopped.number("keys_resent"), 1) << stopped.report;
    for (const char* field : kPlayFields) {
        ASSERT_TRUE(quiet.hasField(field)) << field;
        EXPECT_EQ(stopped.json.at(field), quiet.json.at(field)) << field;
    }
}

}  // namespace
}  // namespace fels::matches
