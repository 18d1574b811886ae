// How often felsbot calibrates its heading through dropped frames: for each drop rate, full
// lockstep matches on the seeds of --seeds (1-10) against felsserver, each recorded and then
// replayed into this build's player, which must answer every frame with the recorded keys. A
// calibration is an own shot that the step's heading calibration took (its lastCalibFrame moves on
// to that shot's fire frame); they are counted per match. Also the median score and its share of
// the fault-free median on the same seeds. `make calibrations` runs it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "cli/options.h"
#include "cli/seeds.h"
#include "format/recording.h"
#include "link/frame_step.h"
#include "tests/matches/match_runner.h"

namespace {

namespace fs = std::filesystem;
using fels::matches::MatchOutcome;

struct Condition {
    const char* name;
    const char* drop;  // --drop, or nullptr for none
};

const Condition kConditions[] = {
    {"fault-free", nullptr}, {"drop 5 %", "0.05"}, {"drop 10 %", "0.1"},
    {"drop 20 %", "0.2"},    {"drop 30 %", "0.3"},
};

// The own shots that the calibration of the step just taken used: the shots in slot order whose
// fire frame lies beyond the last one used and whose flight matches a row, each raising that
// bound. `before` is lastCalibFrame before the step.
int calibrationsOfStep(const AIControl& ai, int32_t before) {
    int n = 0;
    for (int i = 0; i < ai.tracks.shotCount; ++i) {
        const AIShot& shot = ai.tracks.shots[i];
        if (shot.fireFrame <= before || shot.histlen < kCalibMinEntries) continue;
        if (shotTableRow(shot) < 0) continue;
        before = shot.fireFrame;
        ++n;
    }
    return n;
}

struct Replay {
    bool ok = false;
    std::string error;
    long calibrations = 0;
};

// Replays one recording into a fresh player as the frame loop runs it: the first pass sends its
// keys before any frame, and every frame taken for new is answered by the next keys datagram,
// whose ping moves on by one; the frame's latency is the ping counter less its echo, so the
// player sees the same latencies as in the match only when the pings move on as they did there.
// Each keys datagram the server received after frame 0 must be the one the player has to send.
Replay replay(const std::string& path) {
    Replay out;
    fels::RecordingReader reader;
    if (!reader.openFile(path, out.error)) return out;
    auto ai = std::make_unique<AIControl>();
    FrameStep loop(*ai);
    loop.nextKeys();  // the greeting; the recording may hold it more than once (it is re-sent)
    fels::Record r;
    bool answered = true;  // the frame before needs no answer (none, or the greeting came)
    long frames = 0;       // frame records read, sent or dropped: the next one's frame number
    while (reader.next(r)) {
        if (r.kind == fels::RecordKind::FrameDropped) {
            ++frames;
        } else if (r.kind == fels::RecordKind::FrameSent) {
            FramePacket p;
            static_assert(sizeof p == fels::kRecordedFrameBytes);
            std::memcpy(&p, r.frame.data(), sizeof p);
            const int32_t before = ai->lastCalibFrame;
            ++frames;
            // A stale frame brings no decision and no answer.
            if (!loop.receive(p)) continue;
            loop.nextKeys();
            const int counted = calibrationsOfStep(*ai, before);
            if ((counted > 0) != (ai->lastCalibFrame != before)) {
                out.error =
                    path + ": calibrations miscounted at frame " + std::to_string(frames - 1);
                return out;
            }
            out.calibrations += counted;
            answered = false;
        } else if (r.kind == fels::RecordKind::KeysReceived && frames > 0) {
            const KeysPacket& sent = loop.keysPacket();
            if (answered || r.keys != sent.keys || r.ping != sent.ping) {
                out.error = path + ": the replayed player answers frame " +
                            std::to_string(frames - 1) + " otherwise";
                return out;
            }
            answered = true;
        }
    }
    if (!reader.error().empty() || !reader.complete()) {
        out.error = path + ": " + (reader.error().empty() ? "incomplete" : reader.error());
        return out;
    }
    out.ok = true;
    return out;
}

// Plays and replays the seeds under condition `c`, with the recordings in `dir`, and prints its
// row; the fault-free median goes into `faultFree`, which later rows are shares of. False if a
// match was not played through or its replay failed.
bool playCondition(const Condition& c, const fels::matches::MatchPlan& plan,
                   const cli::SeedRange& seeds, int64_t frames, const fs::path& dir,
                   double& faultFree) {
    bool good = true;
    std::error_code ec;
    std::vector<std::vector<std::string>> args;
    std::vector<std::string> recordings;
    for (uint64_t seed = seeds.first; seed <= seeds.last; ++seed) {
        recordings.push_back((dir / ("seed" + std::to_string(seed) + ".rec")).string());
        // Lockstep waits for every answer however long a loaded machine keeps the player
        // from it: a frame sent before the answer to the one before has no replay.
        std::vector<std::string> a = {"--seed",     std::to_string(seed),
                                      "--frames",   std::to_string(frames),
                                      "--late-ms",  "60000",
                                      "--abort-ms", "60000",
                                      "--record",   recordings.back()};
        if (c.drop != nullptr) a.insert(a.end(), {"--drop", c.drop});
        args.push_back(a);
    }
    const std::vector<MatchOutcome> outcomes = fels::matches::runMatches(plan, args);
    std::vector<double> scores;
    std::vector<double> counts;
    double framesPlayed = 0;
    std::string bySeed;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const MatchOutcome& o = outcomes[i];
        if (!o.playedThrough()) {
            good = false;
            std::fprintf(stderr, "not played through: %s\n", o.summary().c_str());
        }
        const Replay r = replay(recordings[i]);
        if (!r.ok) {
            good = false;
            std::fprintf(stderr, "%s\n", r.error.c_str());
        }
        fs::remove(recordings[i], ec);
        scores.push_back(static_cast<double>(o.number("score")));
        counts.push_back(static_cast<double>(r.calibrations));
        framesPlayed += static_cast<double>(o.number("frames_played"));
        bySeed += " " + std::to_string(r.calibrations);
    }
    const double m = fels::matches::median(scores);
    if (c.drop == nullptr) faultFree = m;
    double sum = 0;
    for (double v : counts) sum += v;
    std::printf("%-11s %8.0f %6.1f%% %8.1f %8.1f %10.1f %s\n", c.name, m,
                faultFree > 0 ? 100 * m / faultFree : 0.0, sum / static_cast<double>(counts.size()),
                fels::matches::median(counts), framesPlayed > 0 ? 1000 * sum / framesPlayed : 0.0,
                bySeed.c_str());
    std::fflush(stdout);
    return good;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t frames = 18000;
    cli::SeedRange seeds{1, 10};
    int64_t jobs = std::max(1, fels::matches::availableCores() - 1);
    cli::Parser parser("calibration_counts", "[OPTION]...",
                       "Plays lockstep matches of felsbot against felsserver at drop rates of\n"
                       "0, 5, 10, 20 and 30 %, records and replays each into this build's player,\n"
                       "and prints the heading calibrations per match with the median score.");
    parser.integer("frames", "N", "frames per match (default 18000)", 1, 10000000, frames)
        .add(cli::seedsOption("seeds FIRST-LAST per drop rate (default 1-10)", 200, true, seeds))
        .integer("jobs", "N", "matches at a time (default: the cores less one)", 1, 256, jobs)
        .oldName("parallel");
    if (const auto done = cli::exitStatus(parser.parse(argc, argv))) return *done;

    std::error_code ec;
    char dirTemplate[] = "/tmp/fels-calibrations-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("calibration_counts: mkdtemp");
        return 1;
    }
    const fs::path dir = dirTemplate;

    fels::matches::MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = FELSBOT_PATH;
    plan.parallel = static_cast<int>(jobs);
    plan.firstOctet = 1;
    std::printf("%ld seeds of %ld frames each, %d matches at a time\n\n",
                static_cast<long>(seeds.count()), static_cast<long>(frames), plan.parallel);
    std::printf("%-11s %8s %7s %8s %8s %10s  %s\n", "condition", "median", "share", "calibs",
                "(median)", "per 1000 f", "calibrations by seed");

    bool allGood = true;
    double faultFree = 0;
    for (const Condition& c : kConditions) {
        allGood = playCondition(c, plan, seeds, frames, dir, faultFree) && allGood;
    }
    fs::remove_all(dir, ec);
    std::printf(
        "\n(calibs: own shots used for calibration per match, mean and median; per 1000 f: "
        "per 1,000 frames played, as matches that end at game over are shorter)\n");
    return allGood ? 0 : 1;
}
