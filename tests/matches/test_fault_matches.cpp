// felsbot against felsserver through network faults: dropped, duplicated and swapped frames,
// late keys, and a slow uplink whose latency the echo shows. In every match the player plays on
// to the frame limit or to game over, prints a lost-frame report exactly where the faults call
// for one, and keeps a large share of the score it makes without faults on the same seeds.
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
        // A late answer is one the player never sent; a busy machine (sanitizers, every core
        // taken) can hold a sent one up for over the default second, so lockstep waits 5 s.
        std::vector<std::string> a = {"--seed",    std::to_string(seed),
                                      "--frames",  std::to_string(kFrames),
                                      "--late-ms", "5000"};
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

enum class Fault { Drop, Dup, Swap, KeysDelay, Latency, LatencyAndDrop };

struct Condition {
    const char* name;
    Fault fault;
    std::vector<std::string> args;
    double floorShare;  // of the fault-free median
    int firstOctet;
    int latency = 0;  // --latency, frames
};

void PrintTo(const Condition& c, std::ostream* os) {
    *os << c.name;
}

// Where the faults call for a report, and where they do not.
void expectReportsFit(const Condition& c, const MatchOutcome& o) {
    const std::vector<LostFrameReport> later = laterReports(o);
    // The frames dropped all show as lost, but for the runs at the very end.
    auto expectDropsReported = [&o](int64_t reported) {
        const int64_t dropped = o.number("frames_dropped");
        EXPECT_GT(dropped, 0) << o.summary();
        EXPECT_LE(reported, dropped) << o.summary();
        EXPECT_GE(reported, dropped - kMaxTrailingDrops) << o.summary();
    };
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
            expectDropsReported(reported);
            break;
        }
        case Fault::Dup:
            // A copy is stale whether it is read with its frame or on its own: it moves nothing,
            // gets no answer, and the server stays in step.
            EXPECT_GT(o.number("frames_duplicated"), 0) << o.summary();
            EXPECT_TRUE(later.empty()) << o.summary();
            break;
        case Fault::Swap: {
            // The newer frame of a pair is taken first, whether the pair is read together or one
            // by one: its older partner counts as the one frame lost, and is stale when it comes
            // after. One report per pair, but for a pair the match ends on.
            const int64_t swapped = o.number("frames_swapped");
            EXPECT_GT(swapped, 0) << o.summary();
            for (const auto& r : later) EXPECT_EQ(r, (LostFrameReport{0, 1})) << o.summary();
            EXPECT_LE(static_cast<int64_t>(later.size()), swapped) << o.summary();
            EXPECT_GE(static_cast<int64_t>(later.size()), swapped - 1) << o.summary();
            break;
        }
        case Fault::KeysDelay:
            // Late keys lose no frame and the echo is never delayed: nothing to report.
            EXPECT_TRUE(later.empty()) << o.summary();
            break;
        case Fault::Latency: {
            // Every frame echoes the keys datagram sent D before the last, from frame D on;
            // before it the first one. Nothing is lost.
            int64_t atFullLatency = 0;
            for (const auto& r : later) {
                EXPECT_EQ(r.lost, 0) << o.summary();
                EXPECT_LE(r.latency, c.latency) << o.summary();
                if (r.latency == c.latency) ++atFullLatency;
            }
            const int64_t reports = static_cast<int64_t>(later.size());
            EXPECT_GE(reports, o.number("frames_played") - 2) << o.summary();
            EXPECT_GE(atFullLatency, reports - c.latency) << o.summary();
            break;
        }
        case Fault::LatencyAndDrop: {
            // Runs of dropped frames show as their length, as without latency; a frame made
            // without a new answer leaves a keys datagram fewer on the way, so the latency
            // then dips.
            int64_t reported = 0;
            for (const auto& r : later) {
                EXPECT_LE(r.latency, c.latency) << o.summary();
                reported += r.lost;
            }
            expectDropsReported(reported);
            break;
        }
    }
    // The report and the JSON show the latency when there is one.
    if (c.latency > 0) {
        EXPECT_EQ(o.number("latency_frames"), c.latency) << o.summary();
        EXPECT_NE(o.report.find("latency            " + std::to_string(c.latency) + " frames\n"),
                  std::string::npos)
            << o.report;
    } else {
        EXPECT_FALSE(o.hasField("latency_frames")) << o.summary();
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
    EXPECT_GE(share, c.floorShare)
        << "scores:" << scoresText(scores) << "; fault-free:" << scoresText(base);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, Faults,
    // The drop floors lie some ten points below the shares measured on seeds 1..10 of 6,000
    // frames: 96 % at 5 % and 10 %, 94 % at 20 %, 84 % at 30 %. The others lie five to fifteen
    // points below theirs: 100 % with copies, 100 % and 99 % with swaps, 94 %, 108 % and 89 % with
    // keys 1, 2 and 4 frames late, 92 % with 2 late and a latency of 2, 98 % with 1 late and 10 %
    // dropped, 98 %, 94 %, 94 % and 78 % at a latency of 1, 2, 4 and 8, 93 % at 2 with drops.
    testing::Values(
        Condition{"drop5", Fault::Drop, {"--drop", "0.05"}, 0.85, 161},
        Condition{"drop10", Fault::Drop, {"--drop", "0.1"}, 0.85, 172},
        Condition{"drop20", Fault::Drop, {"--drop", "0.2"}, 0.8, 183},
        Condition{"drop30", Fault::Drop, {"--drop", "0.3"}, 0.7, 100},
        Condition{"dup2", Fault::Dup, {"--dup", "0.02"}, 0.9, 194},
        Condition{"swap2", Fault::Swap, {"--swap", "0.02"}, 0.9, 205},
        Condition{"swap10", Fault::Swap, {"--swap", "0.1"}, 0.85, 1},
        // A lag the echo does not show: the player's own shots show it.
        Condition{"keys_delay1", Fault::KeysDelay, {"--keys-delay", "1"}, 0.8, 216},
        Condition{"keys_delay2", Fault::KeysDelay, {"--keys-delay", "2"}, 0.85, 227},
        Condition{"keys_delay4", Fault::KeysDelay, {"--keys-delay", "4"}, 0.75, 11},
        Condition{"keys_delay2_latency2",
                  Fault::Latency,
                  {"--keys-delay", "2", "--latency", "2"},
                  0.8,
                  22,
                  2},
        Condition{
            "keys_delay1_drop10", Fault::Drop, {"--keys-delay", "1", "--drop", "0.1"}, 0.85, 33},
        Condition{"latency1", Fault::Latency, {"--latency", "1"}, 0.8, 60, 1},
        Condition{"latency2", Fault::Latency, {"--latency", "2"}, 0.85, 83, 2},
        Condition{"latency4", Fault::Latency, {"--latency", "4"}, 0.8, 110, 4},
        Condition{"latency8", Fault::Latency, {"--latency", "8"}, 0.7, 130, 8},
        Condition{"latency2_drop5",
                  Fault::LatencyAndDrop,
                  {"--latency", "2", "--drop", "0.05"},
                  0.85,
                  72,
                  2}),
    [](const testing::TestParamInfo<Condition>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fels::matches
