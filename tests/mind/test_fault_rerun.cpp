// Lockstep matches of felsbot against felsserver through dropped, duplicated and swapped frames
// and late keys, recorded and run again: they replay exactly, and the player's counts of lost
// frames are the frames it never saw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mind/mind_page.h"
#include "mind/rerun.h"
#include "tests/matches/match_runner.h"

namespace fels::mind {
namespace {

namespace fs = std::filesystem;

TEST(MindFaultRerun, DroppedDuplicatedSwappedFramesAndLateKeysReplayExactly) {
    constexpr int kFrames = 4000;
    const fs::path dir =
        fs::temp_directory_path() / ("fels_mind_faults_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Case {
        std::vector<std::string> faults;
        int latency;  // frames the echo lags behind the player's pings; -1: not checked
        // The lag the player's shots show beyond the echo, in every frame of the second half
        // of the match: what the server hid, and nothing where the echo shows all of it.
        int hiddenLag;
    };
    const std::vector<Case> cases = {
        {{"--drop", "0.05"}, 0, 0},
        {{"--keys-delay", "2"}, 0, 2},
        {{"--drop", "0.1", "--keys-delay", "1"}, 0, 1},
        {{"--latency", "3"}, 3, 0},
        {{"--latency", "2", "--drop", "0.05"}, -1, 0},
        {{"--dup", "0.05"}, 0, 0},
        {{"--swap", "0.05"}, 0, 0},
        {{"--dup", "0.03", "--swap", "0.03", "--drop", "0.03", "--latency", "1"}, -1, 0},
    };
    matches::MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = FELSBOT_PATH;
    plan.parallel = 4;
    plan.firstOctet = 201;
    std::vector<std::vector<std::string>> args;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> a = {
            "--seed",     std::to_string(11 + i),
            "--frames",   std::to_string(kFrames),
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

        // Unseen: dropped, or the older frame of a swapped pair, which comes after the newer one
        // and is stale to the player. Copies leave no trace.
        int64_t dropped = 0, older = 0, seen = 0;
        int run = 0;  // frames unseen since the last one seen
        for (const RerunFrame& f : r.frames) {
            if (!f.mind.seen) {
                ++(f.dropped ? dropped : older);
                ++run;
                continue;
            }
            ASSERT_FALSE(f.dropped);
            // The first frame counts lost frames from the player's own start; up to frame L
            // the echo is the first datagram's.
            if (seen > 0) {
                ASSERT_EQ(f.mind.lost, run) << "frame " << f.index;
                const int latency = std::min<int>(cases[i].latency, static_cast<int>(f.index));
                if (cases[i].latency >= 0) {
                    ASSERT_EQ(f.mind.latency, latency) << "frame " << f.index;
                }
            }
            if (f.index >= kFrames / 2) {
                ASSERT_EQ(f.mind.hiddenLag, cases[i].hiddenLag) << "frame " << f.index;
            }
            ++seen;
            run = 0;
        }
        EXPECT_EQ(dropped, o.number("frames_dropped"));
        EXPECT_EQ(older, o.number("frames_swapped"));
        // The greeting and an answer to every frame seen but the last of the match: all checked.
        EXPECT_EQ(static_cast<int64_t>(r.answersChecked),
                  r.frames.back().mind.seen ? seen : seen + 1);

        std::string page, error;
        MindPageFigures figures;
        ASSERT_TRUE(mindPage(path, r, page, figures, error)) << error;
        EXPECT_EQ(figures.frames, r.frames.size());
    }
    // Each fault showed.
    EXPECT_GT(outcomes[0].number("frames_dropped"), 100);
    EXPECT_GT(outcomes[5].number("frames_duplicated"), 100);
    EXPECT_GT(outcomes[6].number("frames_swapped"), 100);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace fels::mind
