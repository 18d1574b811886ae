// The score felsbot keeps through network faults: for each fault condition, full matches on
// the seeds of --seeds (1-10) against felsserver, the median score and its share of the fault-free
// median on the same seeds, and whether every match was played through. `make faults` runs it;
// `fault_shares --help` lists the options (--player measures another build of the player).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/seeds.h"
#include "tests/matches/match_runner.h"

namespace {

using fels::matches::MatchOutcome;

// Runs a table of named option sets through the match runner, one row of results per set. main
// parses the command line into a match plan, then walks the table in order and hands each chosen
// entry to playCondition, which builds a command line per seed, runs them all and prints the row.
// The fault-free median is the shared state: the entry without options sets it, and the rows after
// it are divided by it, so that entry has to come first. A failed match does not stop the run but
// turns the exit status to 1.
struct Condition {
    const char* name;
    std::vector<std::string> args;
};

// An empty option list is what marks the fault-free entry, both here and in main; the name is not
// looked at for that. A second entry without options would replace the median that later shares
// are taken of.
const std::vector<Condition> kConditions = {
    {"fault-free", {}},
    {"drop 5 %", {"--drop", "0.05"}},
    {"drop 10 %", {"--drop", "0.1"}},
    {"drop 20 %", {"--drop", "0.2"}},
    {"drop 30 %", {"--drop", "0.3"}},
    {"dup 2 %", {"--dup", "0.02"}},
    {"swap 2 %", {"--swap", "0.02"}},
    {"swap 10 %", {"--swap", "0.1"}},
    {"keys delay 1", {"--keys-delay", "1"}},
    {"keys delay 2", {"--keys-delay", "2"}},
    {"keys delay 3", {"--keys-delay", "3"}},
    {"keys delay 4", {"--keys-delay", "4"}},
    {"keys delay 8", {"--keys-delay", "8"}},
    {"keys delay 2, latency 2", {"--keys-delay", "2", "--latency", "2"}},
    {"keys delay 4, latency 4", {"--keys-delay", "4", "--latency", "4"}},
    {"keys delay 1, drop 10 %", {"--keys-delay", "1", "--drop", "0.1"}},
    {"keys delay 2, drop 5 %", {"--keys-delay", "2", "--drop", "0.05"}},
    {"latency 1", {"--latency", "1"}},
    {"latency 2", {"--latency", "2"}},
    {"latency 4", {"--latency", "4"}},
    {"latency 8", {"--latency", "8"}},
    {"latency 2, drop 5 %", {"--latency", "2", "--drop", "0.05"}},
    // Real time at 60 frames per second: five minutes a match, all seeds at once.
    {"real time", {"--fps", "60"}},
    {"real time, latency 2", {"--fps", "60", "--latency", "2"}},
};

// The frame limit felsserver takes.
constexpr int64_t kMaxFrames = UINT32_MAX;
constexpr int64_t kMaxSeeds = 200;
constexpr int64_t kMaxJobs = 256;
constexpr size_t kHelpWidth = 88;  // characters of a help line

// Plain, case-sensitive substring search. Empty text is found in every name, which is how a run
// without --only gets all the conditions.
bool holdsText(const Condition& c, const std::string& text) {
    return std::string(c.name).find(text) != std::string::npos;
}

// The conditions' names for the help, wrapped.
std::string conditionsText() {
    std::string conditions = "Conditions:";
    size_t lineStart = 0;
    for (const Condition& c : kConditions) {
        // lineStart is the index of the current line's first character, so the difference is the
        // length of the line so far, not of the whole text.
        if (conditions.size() - lineStart + std::strlen(c.name) > kHelpWidth) {
            conditions += "\n ";
            // The line begins at the blank after the newline, hence one less than the size. With
            // the blank that precedes each name, continued lines are indented by two.
            lineStart = conditions.size() - 1;
        }
        // The last entry is told by its address, so the loop variable must stay a reference; a
        // copy would never compare equal and the list would end in a comma.
        conditions += std::string(" ") + c.name + (&c == &kConditions.back() ? "." : ",");
    }
    return conditions;
}

// Plays the seeds under condition `c` and prints its row; the fault-free median goes into
// `faultFree`, which later rows are shares of. False if a match was not played through.
bool playCondition(const Condition& c, const fels::matches::MatchPlan& plan,
                   const cli::SeedRange& seeds, int64_t frames, double& faultFree) {
    bool played = true;
    std::vector<std::vector<std::string>> args;
    for (uint64_t seed = seeds.first; seed <= seeds.last; ++seed) {
        std::vector<std::string> a = {"--seed", std::to_string(seed), "--frames",
                                      std::to_string(frames)};
        // The condition's options follow the seed and frame count, so the matches of two
        // conditions differ in these options alone and their medians can be compared seed for
        // seed.
        a.insert(a.end(), c.args.begin(), c.args.end());
        args.push_back(a);
    }
    const std::vector<MatchOutcome> outcomes = fels::matches::runMatches(plan, args);
    std::vector<double> scores;
    int gameOvers = 0;
    size_t reports = 0;
    std::string bySeed;
    for (const MatchOutcome& o : outcomes) {
        // Unexpected error output counts as a failure even when the match reached its end. The
        // match's score still enters the median and the list by seed, so stderr and the exit
        // status are what show that a row is doubtful.
        if (!o.playedThrough() || !o.otherErrLines.empty()) {
            played = false;
            std::fprintf(stderr, "not played through: %s\n", o.summary().c_str());
        }
        scores.push_back(static_cast<double>(o.number("score")));
        if (o.text("ended") == "game over") ++gameOvers;
        reports += o.lostFrameReports.size();
        bySeed += " " + std::to_string(o.number("score"));
    }
    const double m = fels::matches::median(scores);
    // Set before the row is printed, so the fault-free row shows 100.0%. With a median of 40000
    // here, a later condition's 30000 prints as 75.0%.
    if (c.args.empty()) faultFree = m;
    // Both iterators are dereferenced below, and the reports are divided by the number of
    // outcomes, so at least one match must have been run.
    const auto [lo, hi] = std::minmax_element(scores.begin(), scores.end());
    // The widths pair with the header printed in main: a share is six characters and its percent
    // sign under a heading of seven. The reports are a whole-number quotient, so 25 over 10
    // matches print as 2.
    std::printf("%-24s %8.0f %6.1f%% %8.0f %8.0f %10d %8zu %s\n", c.name, m,
                faultFree > 0 ? 100 * m / faultFree : 0.0, *lo, *hi, gameOvers,
                reports / outcomes.size(), bySeed.c_str());
    std::fflush(stdout);
    return played;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t frames = 18000;
    cli::SeedRange seeds{1, 10};
    const int64_t cores = fels::matches::availableCores();
    // One core is left free, but never fewer than one match runs: 8 cores give 7 jobs, a single
    // core gives 1. The help quotes this default, as its text is built before parsing.
    int64_t jobs = std::max<int64_t>(1, cores - 1);
    std::string player = FELSBOT_PATH;
    std::string only;

    cli::Parser parser(
        "fault_shares", "[options]",
        "Plays full matches of a player against felsserver on a range of seeds, fault-free\n"
        "(lockstep) and through each network fault, and prints for each condition the median\n"
        "score and its share of the fault-free median.\n" +
            conditionsText());
    parser
        .integer("frames", "N", "frames per match (default 18000, five minutes)", 1, kMaxFrames,
                 frames)
        .add(cli::seedsOption("play seeds FIRST-LAST under each condition (default 1-10)",
                              kMaxSeeds, true, seeds))
        .integer("jobs", "N",
                 "matches at once (default the cores less one, here " + std::to_string(jobs) + ")",
                 1, kMaxJobs, jobs)
        .oldName("parallel")
        .add(cli::Option{
            "player", 0, "PATH",
            "the player program to measure (default the build's felsbot,\n" + player + ")",
            [&player](std::string_view v) -> std::optional<std::string> {
                // access needs a terminated string, which a string_view does not promise, so the
                // value is copied first.
                const std::string path(v);
                if (path.empty() || access(path.c_str(), X_OK) != 0)
                    return "no program there that can be run";
                player = path;
                return std::nullopt;
            }})
        .add(cli::Option{"only", 0, "TEXT",
                         "only the conditions whose name holds TEXT (\"drop\", \"keys\"),\n"
                         "besides the fault-free one",
                         [&only](std::string_view v) -> std::optional<std::string> {
                             const std::string text(v);
                             bool any = false;
                             // The fault-free entry is left out of the search, since it runs
                             // anyway: "fault" is refused because no other name holds it, while
                             // "drop" also picks combined conditions such as "latency 2, drop 5
                             // %".
                             for (const Condition& c : kConditions)
                                 any = any || (!c.args.empty() && holdsText(c, text));
                             if (!any) return "no fault condition's name holds it";
                             only = text;
                             return std::nullopt;
                         }})
        .epilog(
            "Exit status: 0 every match was played through, 1 one was not, 2 a bad command line.");
    if (const auto done = cli::exitStatus(parser.parse(argc, argv))) return *done;

    fels::matches::MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = player;
    plan.parallel = static_cast<int>(jobs);
    plan.firstOctet = 1;
    std::printf("%s: %lld seeds of %lld frames each, %d matches at a time\n\n", player.c_str(),
                static_cast<long long>(seeds.count()), static_cast<long long>(frames),
                plan.parallel);
    std::printf("%-24s %8s %7s %8s %8s %10s %8s  %s\n", "condition", "median", "share", "lowest",
                "highest", "game overs", "reports", "scores by seed");

    double faultFree = 0;
    bool allPlayed = true;
    for (const Condition& c : kConditions) {
        // The fault-free entry passes whatever --only says, because the other rows need its
        // median.
        if (!c.args.empty() && !holdsText(c, only)) continue;
        // The call stands left of the && so that it is made even after an earlier failure; the
        // other way round, one bad match would skip all later conditions.
        allPlayed = playCondition(c, plan, seeds, frames, faultFree) && allPlayed;
    }
    std::printf("\n(reports: lost-frame reports per match, the first pass's included)\n");
    return allPlayed ? 0 : 1;
}
