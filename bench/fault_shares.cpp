// The score felsbot keeps through network faults: for each fault condition, full matches on
// seeds 1..N against felsserver, the median score and its share of the fault-free median on
// the same seeds, and whether every match was played through. `make faults` runs it.
// Usage: fault_shares [--frames N] [--seeds N] [--parallel N] [--player PATH] [--only TEXT]
// (--player measures another build of the player; --only plays the conditions whose name
// holds TEXT, besides the fault-free one.)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/matches/match_runner.h"

namespace {

using fels::matches::MatchOutcome;

struct Condition {
    const char* name;
    std::vector<std::string> args;
};

const std::vector<Condition> kConditions = {
    {"fault-free", {}},
    {"drop 5 %", {"--drop", "0.05"}},
    {"drop 10 %", {"--drop", "0.1"}},
    {"drop 20 %", {"--drop", "0.2"}},
    {"dup 2 %", {"--dup", "0.02"}},
    {"swap 2 %", {"--swap", "0.02"}},
    {"swap 10 %", {"--swap", "0.1"}},
    {"keys delay 1", {"--keys-delay", "1"}},
    {"keys delay 2", {"--keys-delay", "2"}},
    {"latency 1", {"--latency", "1"}},
    {"latency 2", {"--latency", "2"}},
    {"latency 4", {"--latency", "4"}},
    {"latency 8", {"--latency", "8"}},
    {"latency 2, drop 5 %", {"--latency", "2", "--drop", "0.05"}},
    // Real time at 60 frames per second: five minutes a match, all seeds at once.
    {"real time", {"--fps", "60"}},
    {"real time, latency 2", {"--fps", "60", "--latency", "2"}},
};

const char* argText(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

int argValue(int argc, char** argv, const char* name, int fallback) {
    const char* v = argText(argc, argv, name, nullptr);
    return v != nullptr ? std::atoi(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argValue(argc, argv, "--frames", 18000);
    const int seeds = argValue(argc, argv, "--seeds", 10);
    fels::matches::MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = argText(argc, argv, "--player", FELSBOT_PATH);
    const std::string only = argText(argc, argv, "--only", "");
    plan.parallel =
        argValue(argc, argv, "--parallel", std::max(1, fels::matches::availableCores() - 1));
    plan.firstOctet = 1;
    if (seeds < 1 || seeds > 200 || frames < 1) {
        std::fprintf(stderr,
                     "usage: %s [--frames N] [--seeds 1..200] [--parallel N] [--player PATH] "
                     "[--only TEXT]\n",
                     argv[0]);
        return 2;
    }
    std::printf("%d seeds of %d frames each, %d matches at a time\n\n", seeds, frames,
                plan.parallel);
    std::printf("%-21s %8s %7s %8s %8s %10s %8s  %s\n", "condition", "median", "share", "lowest",
                "highest", "game overs", "reports", "scores by seed");

    double faultFree = 0;
    bool allPlayed = true;
    for (const Condition& c : kConditions) {
        if (!c.args.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        std::vector<std::vector<std::string>> args;
        for (int seed = 1; seed <= seeds; ++seed) {
            std::vector<std::string> a = {"--seed", std::to_string(seed), "--frames",
                                          std::to_string(frames)};
            a.insert(a.end(), c.args.begin(), c.args.end());
            args.push_back(a);
        }
        const std::vector<MatchOutcome> outcomes = fels::matches::runMatches(plan, args);
        std::vector<double> scores;
        int gameOvers = 0;
        size_t reports = 0;
        std::string bySeed;
        for (const MatchOutcome& o : outcomes) {
            if (!o.playedThrough() || !o.otherErrLines.empty()) {
                allPlayed = false;
                std::fprintf(stderr, "not played through: %s\n", o.summary().c_str());
            }
            scores.push_back(static_cast<double>(o.number("score")));
            if (o.text("ended") == "game over") ++gameOvers;
            reports += o.lostFrameReports.size();
            bySeed += " " + std::to_string(o.number("score"));
        }
        const double m = fels::matches::median(scores);
        if (c.args.empty()) faultFree = m;
        const auto [lo, hi] = std::minmax_element(scores.begin(), scores.end());
        std::printf("%-21s %8.0f %6.1f%% %8.0f %8.0f %10d %8zu %s\n", c.name, m,
                    faultFree > 0 ? 100 * m / faultFree : 0.0, *lo, *hi, gameOvers,
                    reports / outcomes.size(), bySeed.c_str());
        std::fflush(stdout);
    }
    std::printf("\n(reports: lost-frame reports per match, the first pass's included)\n");
    return allPlayed ? 0 : 1;
}
