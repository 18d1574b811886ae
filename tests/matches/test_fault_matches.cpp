// felsbot against felsserver through network faults: dropped, duplicated and swapped frames
// and late keys. In every match the player plays on to the frame limit or to game over, prints
// a lost-frame report exactly where the faults call for one, and keeps a large share of the
// score it makes without faults on the same seeds.
//
// CTest runs FaultFree first (a fixture): it writes the fault-free scores, which every fault
// condition compares its median with. Environment: FELS_MATCH_FRAMES (default 6000) and
// FELS_MATCH_SEEDS (default 10, seeds 1..N).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>

#include "tests/matches/match_runner.h"

namespace fels::matches {
namespace {

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

const int kFrames = envInt("FELS_MATCH_FRAMES", 6000);
const int kSeeds = envInt("FELS_MATCH_SEEDS", 10);
// Written by FaultFree in the working directory (the build's test directory).
constexpr const char* kScoresFile = "fault_free_scores.txt";
// Lost-frame counts a run of dropped frames can plausibly leave unreported at the match's end.
constexpr int64_t kMaxTrailingDrops = 12;

// The first pass reports frame 0 against the expected frame 1: latency 0, 255 lost.
constexpr LostFrameReport kFirstPassReport{0, 255};

MatchPlan plan(int firstOctet) {
    MatchPlan p;
    p.server = FELSSERVER_PATH;
    p.player = FELSBOT_PATH;
    p.parallel = std::min(kSeeds, availableCores());
    p.firstOctet = firstOctet;
    return p;
}

std::vector<MatchOutcome> playSeeds(const std::vector<std::string>& faults, int firstOctet) {
    std::vector<std::vector<std::string>> args;
    for (int seed = 1; seed <= kSeeds; ++seed) {
        std::vector<std::string> a = {"--seed", std::to_string(seed), "--frames",
                                      std::to_string(kFrames)};
        a.insert(a.end(), faults.begin(), faults.end());
        args.push_back(a);
    }
    return runMatches(plan(firstOctet), args);
}

std::vector<double> scoresOf(const std::vector<MatchOutcome>& outcomes) {
    std::vector<double> s;
    for (const auto& o : outcomes) s.push_back(static_cast<double>(o.number("score")));
    return s;
}

std::string scoresText(const std::vector<double>& scores) {
    std::ostringstream s;
    for (double v : scores) s << " " << v;
    return s.str();
}

// Every match played through, and standard error holds the player's reports and nothing else.
void expectPlayedThrough(const std::vector<MatchOutcome>& outcomes) {
    for (const auto& o : outcomes) {
        EXPECT_TRUE(o.playedThrough()) << o.summary();
        EXPECT_TRUE(o.otherErrLines.empty()) << o.summary();
        EXPECT_EQ(o.number("late_answers"), 0) << o.summary();
    }
}

// The reports after the first pass's, which only a seen frame 0 makes.
std::vector<LostFrameReport> laterReports(const MatchOutcome& o) {
    std::vector<LostFrameReport> r = o.lostFrameReports;
    if (!r.empty() && r.front() == kFirstPassReport) r.erase(r.begin());
    return r;
}

std::vector<double> faultFreeScores() {
    std::ifstream in(kScoresFile);
    int frames = 0, seeds = 0;
    std::vector<double> scores;
    if (in >> frames >> seeds && frames == kFrames && seeds == kSeeds) {
        double s;
        while (in >> s) scores.push_back(s);
        if (static_cast<int>(scores.size()) == kSeeds) return scores;
    }
    // Not written by this configuration's FaultFree: play the fault-free matches here.
    return scoresOf(playSeeds({}, 150));
}

TEST(FaultFree, PlaysThroughWithOnlyTheFirstPassReport) {
    const auto outcomes = playSeeds({}, 150);
    expectPlayedThrough(outcomes);
    for (const auto& o : outcomes) {
        ASSERT_EQ(o.lostFrameReports.size(), 1u) << o.summary();
        EXPECT_EQ(o.lostFrameReports[0], kFirstPassReport) << o.summary();
    }
    const std::vector<double> scores = scoresOf(outcomes);
    std::ofstream out(kScoresFile);
    out << kFrames << " " << kSeeds << scoresText(scores) << "\n";
    std::printf("fault-free median %.0f over %d seeds of %d frames:%s\n", median(scores), kSeeds,
                kFrames, scoresText(scores).c_str());
}

enum class Fault { Drop, Dup, Swap, KeysDelay };

struct Condition {
    const char* name;
    Fault fault;
    std::vector<std::string> args;
    double floorShare;  // of the fault-free median; 0 = no floor
    int firstOctet;
};

void PrintTo(const Condition& c, std::ostream* os) {
    *os << c.name;
}

// Where the faults call for a report, and where they do not.
void expectReportsFit(const Condition& c, const MatchOutcome& o) {
    const std::vector<LostFrameReport> later = laterReports(o);
    switch (c.fault) {
        case Fault::Drop: {
            // A run of dropped frames shows as its length, with the echo up to date (a dropped
            // frame is not waited for); only the runs at the very end go unreported.
            int64_t reported = 0;
            for (const auto& r : later) {
                EXPECT_EQ(r.latency, 0) << o.summary();
                EXPECT_GE(r.lost, 1) << o.summary();
                reported += r.lost;
            }
            const int64_t dropped = o.number("frames_dropped");
            EXPECT_GT(dropped, 0) << o.summary();
            EXPECT_LE(reported, dropped) << o.summary();
            EXPECT_GE(reported, dropped - kMaxTrailingDrops) << o.summary();
            break;
        }
        case Fault::Dup: {
            // A copy read on its own is the frame before (255 lost); copies read together with
            // their frame, as felsbot mostly reads them, show nothing. A copy answered on its
            // own is a stale answer that can let the server run a frame ahead: a frame or two
            // skipped, or the echo one behind.
            int64_t copiesAlone = 0;
            for (const auto& r : later) {
                EXPECT_TRUE(r.lost <= 2 || r.lost == 255) << o.summary();
                if (r.lost == 255) ++copiesAlone;
            }
            EXPECT_GT(o.number("frames_duplicated"), 0) << o.summary();
            EXPECT_LE(copiesAlone, o.number("frames_duplicated")) << o.summary();
            break;
        }
        case Fault::Swap: {
            // A pair read together leaves its older frame as the newest read, so the frame
            // after the pair shows one lost; a pair read one by one shows 1, then 254 for the
            // older frame, then 1 again, and its stale answer can let the server run ahead.
            // Either way every pair but one closing the match shows frames skipped forward.
            int64_t forward = 0, older = 0;
            for (const auto& r : later) {
                EXPECT_TRUE(r.lost <= 2 || r.lost >= 254) << o.summary();
                if (r.lost >= 1 && r.lost <= 2) ++forward;
                if (r.lost >= 254) ++older;
            }
            const int64_t swapped = o.number("frames_swapped");
            EXPECT_GT(swapped, 0) << o.summary();
            EXPECT_LE(older, swapped) << o.summary();
            EXPECT_GE(forward, swapped / 2) << o.summary();
            EXPECT_LE(static_cast<int64_t>(later.size()), 4 * swapped) << o.summary();
            break;
        }
        case Fault::KeysDelay:
            // Late keys lose no frame and the echo is never delayed: nothing to report.
            EXPECT_TRUE(later.empty()) << o.summary();
            break;
    }
}

class Faults : public testing::TestWithParam<Condition> {};

TEST_P(Faults, PlayerPlaysThroughReportsLostFramesAndKeepsItsScore) {
    const Condition& c = GetParam();
    const auto outcomes = playSeeds(c.args, c.firstOctet);
    expectPlayedThrough(outcomes);
    for (const auto& o : outcomes) expectReportsFit(c, o);

    const std::vector<double> base = faultFreeScores();
    const std::vector<double> scores = scoresOf(outcomes);
    const double share = median(scores) / median(base);
    std::printf("%s: median %.0f, %.1f %% of the fault-free %.0f; scores:%s\n", c.name,
                median(scores), 100 * share, median(base), scoresText(scores).c_str());
    if (c.floorShare > 0) {
        EXPECT_GE(share, c.floorShare)
            << "scores:" << scoresText(scores) << "; fault-free:" << scoresText(base);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, Faults,
    // The drop floors lie some ten points below the shares measured on seeds 1..10 of 6,000
    // frames: 96 % at 5 % and 10 %, 94 % at 20 %, 84 % at 30 %.
    testing::Values(Condition{"drop5", Fault::Drop, {"--drop", "0.05"}, 0.85, 161},
                    Condition{"drop10", Fault::Drop, {"--drop", "0.1"}, 0.85, 172},
                    Condition{"drop20", Fault::Drop, {"--drop", "0.2"}, 0.8, 183},
                    Condition{"drop30", Fault::Drop, {"--drop", "0.3"}, 0.7, 100},
                    Condition{"dup2", Fault::Dup, {"--dup", "0.02"}, 0.7, 194},
                    Condition{"swap2", Fault::Swap, {"--swap", "0.02"}, 0.7, 205},
                    Condition{"keys_delay1", Fault::KeysDelay, {"--keys-delay", "1"}, 0, 216},
                    Condition{"keys_delay2", Fault::KeysDelay, {"--keys-delay", "2"}, 0, 227}),
    [](const testing::TestParamInfo<Condition>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fels::matches
