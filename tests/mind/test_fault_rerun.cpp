// Lockstep matches of felsbot against felsserver through dropped frames and late keys, recorded
// and run again: they replay exactly, and the player's counts of lost frames are the drops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mind/mind_page.h"
#include "mind/rerun.h"
#include "tests/matches/match_runner.h"

namespace fels::mind {
namespace {

namespace fs = std::filesystem;

TEST(MindFaultRerun, DroppedFramesAndLateKeysReplayExactly) {
    const fs::path dir =
        fs::temp_directory_path() / ("fels_mind_faults_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Case {
        std::vector<std::string> faults;
        bool drops;
    };
    const std::vector<Case> cases = {
        {{"--drop", "0.05"}, true},
        {{"--keys-delay", "2"}, false},
        {{"--drop", "0.1", "--keys-delay", "1"}, true},
    };
    matches::MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = FELSBOT_PATH;
    plan.parallel = 3;
    plan.firstOctet = 201;
    std::vector<std::vector<std::string>> args;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> a = {
            "--seed",     std::to_string(11 + i),
            "--frames",   "4000",
            "--abort-ms", "5000",
            "--record",   (dir / ("m" + std::to_string(i) + ".rec")).string()};
        a.insert(a.end(), cases[i].faults.begin(), cases[i].faults.end());
        args.push_back(a);
    }
    const std::vector<matches::MatchOutcome> outcomes = matches::runMatches(plan, args);
    for (size_t i = 0; i < cases.size(); ++i) {
        const matches::MatchOutcome& o = outcomes[i];
        SCOPED_TRACE(o.summary());
        ASSERT_TRUE(o.playedThrough());
        const std::string path = (dir / ("m" + std::to_string(i) + ".rec")).string();
        const RerunResult r = rerunRecording(path);
        ASSERT_EQ(r.status, RerunResult::Status::Complete) << r.message;
        ASSERT_EQ(static_cast<int64_t>(r.frames.size()), o.number("frames_played"));

        int64_t dropped = 0;
        int run = 0;  // dropped frames since the last one seen
        bool anySeen = false;
        for (const RerunFrame& f : r.frames) {
            ASSERT_EQ(f.mind.seen, !f.dropped);
            if (f.dropped) {
                ++dropped;
                ++run;
                continue;
            }
            // The first frame counts lost frames from the player's own start.
            if (anySeen) {
                ASSERT_EQ(f.mind.lost, run) << "frame " << f.index;
                ASSERT_EQ(f.mind.latency, 0) << "frame " << f.index;
            }
            anySeen = true;
            run = 0;
        }
        EXPECT_EQ(dropped, o.number("frames_dropped"));
        if (cases[i].drops) {
            EXPECT_GT(dropped, 100);
        }
        // The greeting and an answer to every frame sent but the last, unless that one was
        // dropped: all were checked.
        const int64_t sent = o.number("frames_played") - dropped;
        EXPECT_EQ(static_cast<int64_t>(r.answersChecked),
                  r.frames.back().dropped ? sent + 1 : sent);

        std::string page, error;
        MindPageFigures figures;
        ASSERT_TRUE(mindPage(path, r, page, figures, error)) << error;
        EXPECT_EQ(figures.frames, r.frames.size());
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace fels::mind
