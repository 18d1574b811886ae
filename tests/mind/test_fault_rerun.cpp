// Lockstep matches of felsbot against felsserver through dropped frames and late keys, recorded
// and run again: they replay exactly, and the player's counts of lost frames are the drops.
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

// Whether this build's felsserver takes `option` (it says so in its help).
bool serverTakes(const std::string& option) {
    std::FILE* help = popen((std::string(FELSSERVER_PATH) + " --help").c_str(), "r");
    if (help == nullptr) return false;
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, help)) > 0) text.append(chunk, got);
    pclose(help);
    return text.find(option) != std::string::npos;
}

TEST(MindFaultRerun, DroppedFramesAndLateKeysReplayExactly) {
    const fs::path dir =
        fs::temp_directory_path() / ("fels_mind_faults_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Case {
        std::vector<std::string> faults;
        bool drops;
        int latency;  // frames the echo lags behind the player's pings
    };
    std::vector<Case> cases = {
        {{"--drop", "0.05"}, true, 0},
        {{"--keys-delay", "2"}, false, 0},
        {{"--drop", "0.1", "--keys-delay", "1"}, true, 0},
    };
    if (serverTakes("--latency")) {
        cases.push_back({{"--latency", "3"}, false, 3});
    } else {
        std::printf("felsserver has no --latency: matches with keys latency not played\n");
    }
    matches::MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = FELSBOT_PATH;
    plan.parallel = 4;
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
            // The first frame counts lost frames from the player's own start; up to frame L
            // the echo is the first datagram's.
            if (anySeen) {
                ASSERT_EQ(f.mind.lost, run) << "frame " << f.index;
                const int latency = std::min<int>(cases[i].latency, static_cast<int>(f.index));
                ASSERT_EQ(f.mind.latency, latency) << "frame " << f.index;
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
