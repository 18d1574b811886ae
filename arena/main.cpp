// felsarena: matches of the built-in player against the game in process, many seeds on all
// cores, their summaries and comparisons. See `felsarena --help` and arena/README.md.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "arena/in_process.h"
#include "arena/report_page.h"
#include "arena/runner.h"
#include "arena/summary.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "cli/version.h"
#include "server/net/faults.h"
#include "server/net/options.h"

// runBase hands this to posix_spawn, so the other program runs with the same environment as this
// process.
extern char** environ;

namespace {

constexpr int kExitError = 1;
// How often --sequential looks whether its child has ended or a stop signal came.
constexpr useconds_t kChildPollUs = 20'000;
// The longest delay a link may be given, in milliseconds: a minute.
constexpr double kMaxDelayMs = 60'000;

// The command line after the parse. The options bind to these fields by reference, so the initial
// values stand for whatever is not given. conditionArgs later turns part of them back into options
// for another program, so a new match condition needs a place there as well as in runOptionsOf.
struct Args {
    std::string seeds = "1";
    uint64_t frames = fels::kDefaultMatchFrames;
    bool continueAfterGameOver = false;
    // Parts per million, not a probability; conditionArgs converts it back when it writes --drop.
    uint32_t dropPpm = 0;
    uint64_t keysDelay = 0;
    uint64_t latency = 0;
    // Taken from the command line only so that main can refuse them with a reason; no match ever
    // sees them.
    double dup = 0, swap = 0;
    // A timed link in milliseconds; any of them given plays real time over it.
    double delay = 0, delayUp = 0, delayDown = 0, jitter = 0;
    // Milliseconds like the other times here, while the default is kept in nanoseconds, hence the
    // division.
    double stepTime = arena::kDefaultStepNs / static_cast<double>(fels::kNanosPerMs);
    // 0 means not given, since the option itself starts at 1; main then takes the number of
    // available cores.
    int64_t jobs = 0;
    std::string out = "-";
    std::string record;
    std::string html;
    bool quiet = false;
    bool summary = false;
    bool compare = false;
    bool differentConditions = false;
    // The path of the other program; empty means that this mode is off.
    std::string sequential;
    uint64_t batch = 100;
    std::vector<std::string> files;
    // Filled in from the options above after the parse.
    bool timed = false;
    // Holds real values only when `timed` is set; conditionArgs reads it under that condition.
    arena::TimedLink link;
};

// Milliseconds as whole nanoseconds.
fels::Nanos msToNanos(double ms) {
    // Rounds to the nearest instead of cutting off, so a decimal fraction that a double holds
    // slightly too small does not lose a nanosecond: 1.5 ms gives 1,500,000. The options stop at
    // kMaxDelayMs, which is 60,000,000,000 ns and far from overflowing 64 bits.
    return std::llround(ms * fels::kNanosPerMs);
}

// 128 plus 2, the number of SIGINT, as shells report a process ended by it. A run stopped by
// SIGTERM ends with the same status.
constexpr int kExitInterrupted = 130;

// Returns the exit status, not a success flag, so that a mode can print its reason and leave in
// one `return fail(...)`.
int fail(const std::string& message, int status = kExitError) {
    std::fprintf(stderr, "felsarena: %s\n", message.c_str());
    return status;
}

// The first SIGINT or SIGTERM stops a run in order: no match starts after it, the lines of the
// matches done are written whole, and a child felsarena is ended. A second one ends the process
// as the signal does by default.
volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void onStopSignal(int sig) {
    // Only a signal after the first gets here. The default action is put back before the raise; as
    // the signal is blocked while its own handler runs, the raised one takes effect when this
    // function returns.
    if (gStopSignal != 0) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    // The number itself is kept, not just a flag: runBase names the signal in its message.
    gStopSignal = sig;
}

// main calls this after --summary and --compare have returned, so those modes keep the default
// action and a signal ends them at once. Only the modes that play matches stop in order.
void installStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sa.sa_flags = SA_RESTART;  // a write of a line into a slow pipe goes on to its end
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Flushes `f` (standard output or error) and says whether everything written to it got out.
bool written(std::FILE* f, const char* name, std::string& error) {
    // Both checks are needed: fflush reports the data still in the buffer, while ferror remembers
    // a write that failed earlier, when the buffer filled up during the output.
    if (std::fflush(f) == 0 && !std::ferror(f)) return true;
    // After such an earlier failure errno may be 0 by now, and the message would then speak of
    // success; EIO stands in for it.
    error = std::string("cannot write ") + name + ": " + std::strerror(errno != 0 ? errno : EIO);
    return false;
}

// Outputs (--output, --html, --record) are opened before any match, so a bad path costs none.
using cli::OutputFile;

// Reads one file as one side of a comparison. readLines already names the file in its errors, but
// checkSide sees lines alone, so its message gets the path in front; with two files the reader
// could not tell otherwise which one is meant.
bool readSide(const std::string& path, std::vector<arena::MatchLine>& lines, std::string& error) {
    if (!arena::readLines(path, lines, error)) return false;
    if (!arena::checkSide(lines, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Treats all the files together as one side: checkSide runs once over the lines of every file, not
// file by file. The summary is printed before the page is written, so a page that fails still
// leaves the summary on standard output, with an error status.
int summaryMode(const Args& a) {
    std::vector<arena::MatchLine> lines;
    std::string error;
    // readLines appends to `lines`, which is how the files add up. The first file that fails ends
    // the mode before anything is printed.
    for (const std::string& f : a.files)
        if (!arena::readLines(f, lines, error)) return fail(error);
    if (!arena::checkSide(lines, error)) return fail(error);
    std::fputs(arena::formatSummary(lines).c_str(), stdout);
    if (!written(stdout, "standard output", error)) return fail(error);
    // An empty first side and no comparison make this a page of a single side; compareMode passes
    // both sides and the comparison instead.
    if (!a.html.empty() && !cli::writeOutput(a.html, arena::reportPage({}, lines, nullptr), error))
        return fail(error);
    return cli::kExitOk;
}

// Indexes the first two files without a check of its own: main calls it only with exactly two. A
// is the first file and B the second, and the difference is read as B against A.
int compareMode(const Args& a) {
    std::vector<arena::MatchLine> sideA, sideB;
    std::string error;
    // The second file is not read once the first has failed, so `error` holds the reason for the
    // first.
    if (!readSide(a.files[0], sideA, error) || !readSide(a.files[1], sideB, error))
        return fail(error);
    arena::Comparison c;
    // Lines played under different conditions are paired only when the option asked for it;
    // sequentialMode leaves this argument out, as both its sides get the same conditions.
    if (!arena::compare(sideA, sideB, c, error, a.differentConditions)) return fail(error);
    std::fputs(arena::formatComparison(c).c_str(), stdout);
    if (!written(stdout, "standard output", error)) return fail(error);
    if (!a.html.empty() && !cli::writeOutput(a.html, arena::reportPage(sideA, sideB, &c), error))
        return fail(error);
    return cli::kExitOk;
}

// Runs another build's felsarena on `seeds` with the same conditions and reads its lines.
bool runBase(const Args& a, const std::vector<std::string>& conditionArgs,
             const arena::SeedRange& seeds, int jobs, std::vector<arena::MatchLine>& lines,
             std::string& error) {
    // mkstemp writes the chosen name into this array, so it has to be writable memory and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/felsarena-base-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
        error = std::string("cannot make a temporary file: ") + std::strerror(errno);
        return false;
    }
    // Only the name is wanted. The empty file stays behind to hold that name until the child opens
    // it by path and writes its lines there.
    close(fd);
    const std::string out = tmpl;
    // Owns the text of the arguments. The range is written in full even for one seed, so seed 7
    // becomes 7-7, and the messages below reuse it as args[2].
    std::vector<std::string> args = {a.sequential, "--seeds",
                                     std::to_string(seeds.first) + "-" + std::to_string(seeds.last),
                                     "--jobs", std::to_string(jobs),
                                     // The other build may be older than --output.
                                     "--out", out};
    args.insert(args.end(), conditionArgs.begin(), conditionArgs.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so nothing may be added to `args` from here
    // until the child is started.
    for (auto& s : args) argv.push_back(s.data());
    // The spawned program finds the end of its arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads nothing from this process's standard input. Its standard error is left as it
    // is, so its own error messages still reach the user.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Its summary is of no use here: only its lines are read.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Returns the error number instead of setting errno, which is why the message uses
    // strerror(rc). It takes a path and does not search PATH, so a bare name is looked up in the
    // current directory.
    const int rc = posix_spawn(&pid, a.sequential.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    bool ok = false;
    if (rc != 0) {
        error = "cannot start " + a.sequential + ": " + std::strerror(rc);
    } else {
        // Polled, so that a stop signal ends the child too instead of leaving it on every core.
        int status = 0;
        // waitpid answers 0 as long as the child runs. Its pid, once it has ended, or -1 on an
        // error leaves the loop.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (gStopSignal != 0) {
                // After the signal the wait blocks, so this process does not go on before the
                // child has ended and been reaped. A child with the same handler as this program
                // first writes the lines of its finished matches.
                kill(pid, SIGTERM);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(kChildPollUs);
        }
        // Tested before the child's status: Ctrl-C in a terminal reaches the child as well, and
        // its status would otherwise be reported as a failure on these seeds instead of an
        // interruption.
        if (gStopSignal != 0) {
            error = "interrupted by " + std::string(gStopSignal == SIGINT ? "SIGINT" : "SIGTERM") +
                    "; " + a.sequential + " on seeds " + args[2] + " was ended";
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            error = a.sequential + " failed on seeds " + args[2];
        } else {
            // Appends to `lines`, so across calls the caller's vector grows to hold every batch so
            // far.
            ok = arena::readLines(out, lines, error);
        }
    }
    // Reached on every path once the file exists, whether the start, the child or the reading
    // failed.
    std::remove(out.c_str());
    return ok;
}

// Writes the conditions back as options, so that another felsarena plays the same matches. An
// option left at zero or off is not passed, so a program that does not know it can still run.
// Needs runOptionsOf to have filled `timed` and `link` first.
std::vector<std::string> conditionArgs(const Args& a) {
    std::vector<std::string> v = {"--frames", std::to_string(a.frames)};
    if (a.continueAfterGameOver) v.push_back("--continue");
    // std::to_string writes six decimals, which is just the grain of a part per million: 2500
    // becomes 0.002500 and nothing is lost.
    if (a.dropPpm > 0)
        v.insert(v.end(), {"--drop", std::to_string(fels::ppmToProbability(a.dropPpm))});
    if (a.keysDelay > 0) v.insert(v.end(), {"--keys-delay", std::to_string(a.keysDelay)});
    if (a.latency > 0) v.insert(v.end(), {"--latency", std::to_string(a.latency)});
    if (a.timed) {
        // Whole nanoseconds, written exactly.
        auto ms = [](fels::Nanos ns) {
            char buf[32];
            // Six decimals of a millisecond are single nanoseconds: 1,500,000 ns becomes 1.500000,
            // which the other side rounds back to the same count.
            std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(ns) / fels::kNanosPerMs);
            return std::string(buf);
        };
        // Taken from the resolved link, so --delay itself is never passed on: both directions are
        // spelled out, each with the value it ended up with.
        const arena::TimedLink& k = a.link;
        v.insert(v.end(), {"--delay-up", ms(k.upNs), "--delay-down", ms(k.downNs), "--jitter",
                           ms(k.jitterNs), "--step-time", ms(k.stepNs)});
    }
    return v;
}

// Plays each batch of seeds first with the other program (A), then with this build (B), and
// compares everything gathered so far, not the batch alone. It ends when the interval of the mean
// difference excludes zero or the seeds run out. Both sides stay in memory for the whole run.
int sequentialMode(const Args& a, const arena::RunOptions& run) {
    std::vector<arena::MatchLine> sideA, sideB;
    std::string error;
    arena::Comparison c;
    // The full range from --seeds is the budget; `batch` is a copy of the run whose seeds are
    // narrowed in each round.
    const arena::SeedRange pool = run.seeds;
    std::printf("B: this build (%s); A: %s; seeds %llu-%llu in batches of %llu\n",
                run.playerVersion.c_str(), a.sequential.c_str(),
                static_cast<unsigned long long>(pool.first),
                static_cast<unsigned long long>(pool.last),
                static_cast<unsigned long long>(a.batch));
    arena::RunOptions batch = run;
    // Seeds 1-250 in batches of 100 are played as 1-100, 101-200 and 201-250: in the last round
    // 250 - 201 = 49 is below 100, so the pool's end is taken. The loop needs no condition of its
    // own, since reaching that end returns from inside, and so last + 1 is never computed for the
    // largest seed.
    for (uint64_t first = pool.first;; first = batch.seeds.last + 1) {
        // Without passing the last seed, which may be the largest there is.
        batch.seeds = {first, pool.last - first < a.batch ? pool.last : first + a.batch - 1};
        // The same failure path serves errors and stop signals, so the status has to be chosen
        // here: 130 for a signal and 1 for everything else.
        if (!runBase(a, conditionArgs(a), batch.seeds, run.jobs, sideA, error))
            return fail(error, gStopSignal != 0 ? kExitInterrupted : kExitError);
        arena::playSeeds(batch, [&](const arena::MatchLine& l) { sideB.push_back(l); });
        // A stopped batch may leave side B with fewer seeds than side A, so no comparison is made
        // of it.
        if (gStopSignal != 0) return fail("interrupted", kExitInterrupted);
        // The checks get copies, so sideA and sideB stay just as they were gathered and the next
        // batch can be added to them.
        std::vector<arena::MatchLine> checkedA = sideA, checkedB = sideB;
        if (!arena::checkSide(checkedA, error) || !arena::checkSide(checkedB, error) ||
            !arena::compare(checkedA, checkedB, c, error))
            return fail(error);
        // The range starts at the pool's first seed, because the figures cover all batches up to
        // this one.
        std::printf("seeds %llu-%llu: B - A mean %.1f (95 %% %.1f .. %.1f), median %.1f\n",
                    static_cast<unsigned long long>(pool.first),
                    static_cast<unsigned long long>(batch.seeds.last), c.meanDiff,
                    c.meanInterval.low, c.meanInterval.high, c.medianDiff);
        // Into a pipe or a file standard output is buffered in blocks; without the flush these
        // lines would show up only at the end of a long run.
        std::fflush(stdout);
        const bool spent = batch.seeds.last == pool.last;
        // An interval of 3.0 .. 9.0 ends the run early, one of -2.0 .. 9.0 goes on to the next
        // batch. If both reasons hold in the last batch, the interval is the one named below.
        if (c.meanInterval.excludesZero() || spent) {
            std::printf("\n%s", arena::formatComparison(c).c_str());
            // The strings built in the two branches live until the whole printf statement ends, so
            // their c_str() pointers are valid while it prints.
            std::printf("stopped: %s\n",
                        c.meanInterval.excludesZero()
                            ? ("the interval of the mean difference excludes zero after " +
                               std::to_string(c.seeds.size()) + " seeds")
                                  .c_str()
                            : ("the seed budget of " + std::to_string(pool.count()) +
                               " seeds is spent and the interval still holds zero")
                                  .c_str());
            if (!written(stdout, "standard output", error)) return fail(error);
            if (!a.html.empty() &&
                !cli::writeOutput(a.html, arena::reportPage(checkedA, checkedB, &c), error))
                return fail(error);
            return cli::kExitOk;
        }
    }
}

// Opens `out` on `path` with a stream to write through; false with the reason.
bool openStream(OutputFile& out, const std::string& path, std::FILE*& stream, std::string& error) {
    // Two failures are told apart: open() leaves its own reason in `error`, while an output that
    // opened but has no stream gets its message here.
    if (!out.open(path, error)) return false;
    stream = out.stream();
    if (stream == nullptr) error = "cannot write " + out.shown() + ": " + std::strerror(errno);
    return stream != nullptr;
}

// Opens every output, plays, then finishes them in turn: recording, lines, summary, page. A file
// is committed only after its content has been written, and an error on the way returns before the
// commits that would follow.
int playMode(const Args& a, const arena::RunOptions& run) {
    std::string error;
    OutputFile out, record, html;
    std::FILE *outStream = nullptr, *recordStream = nullptr, *htmlStream = nullptr;
    if (!openStream(out, a.out, outStream, error)) return fail(error);
    if (!a.record.empty() && !openStream(record, a.record, recordStream, error)) return fail(error);
    if (!a.html.empty() && !openStream(html, a.html, htmlStream, error)) return fail(error);

    std::vector<arena::MatchLine> lines;
    // runOptionsOf has made sure that a recorded run has one seed, so the first seed is the whole
    // run and the match is played directly, without playSeeds.
    if (!a.record.empty()) {
        fels::RecordingWriter recording;
        // The writer takes the stream over from `record`, which keeps the part of committing the
        // file.
        recording.attach(record.releaseStream(), a.record);
        const arena::Played p = arena::playMatch(run.seeds.first, run.conditions, &recording);
        lines.push_back(arena::lineOf(p, run.conditions, run.playerVersion));
        std::fprintf(outStream, "%s\n", arena::formatLine(lines.back()).c_str());
        // The recording has to be finished before its file is committed, and a failure of the
        // first skips the second.
        if (!recording.finish(error) || !record.commit(error)) return fail(error);
    } else {
        // Each line is written as playSeeds delivers it, so the matches done are in the output
        // even when the run is stopped; the returned lines serve the summary and the page.
        lines = arena::playSeeds(run, [&](const arena::MatchLine& l) {
            std::fprintf(outStream, "%s\n", arena::formatLine(l).c_str());
        });
    }
    const bool linesOnStandardOutput = out.isStandardOutput();
    const uint64_t total = run.seeds.count();
    // Judged by the count, not by the signal: 340 lines of 1000 seeds is an interrupted run with
    // status 130, while a signal that comes too late to keep any match from being played leaves a
    // complete run with status 0.
    const bool interrupted = lines.size() < total;
    // An interrupted run's lines are whole and in seed order: the file is kept as it stands.
    if (!out.commit(error)) return fail(error);
    // With the lines on standard output, the summary goes to standard error.
    std::FILE* summaryOut = linesOnStandardOutput ? stderr : stdout;
    if (interrupted)
        std::fprintf(summaryOut, "interrupted after %zu of %llu seeds\n", lines.size(),
                     static_cast<unsigned long long>(total));
    // --quiet drops the summary but not the note above that the run was interrupted. A run stopped
    // before its first match was done has nothing to summarize.
    if (!a.quiet && !lines.empty()) std::fputs(arena::formatSummary(lines).c_str(), summaryOut);
    if (!written(summaryOut, linesOnStandardOutput ? "standard error" : "standard output", error))
        return fail(error);
    if (!a.html.empty() && !lines.empty()) {
        const std::string page = arena::reportPage({}, lines, nullptr);
        std::fwrite(page.data(), 1, page.size(), htmlStream);
        if (!html.commit(error)) return fail(error);
    }
    return interrupted ? kExitInterrupted : cli::kExitOk;
}

// The options of the matches: seeds, length, faults, the timed link, jobs.
void addMatchOptions(cli::Parser& p, Args& a) {
    // The bounds given here matter later: runOptionsOf casts frames and the two frame delays to 32
    // bits, relying on the ranges set in this list.
    p.section("Matches:")
        .text("seeds", "RANGE", "seeds to play: N or FIRST-LAST (default {default})", a.seeds)
        .unsignedInteger("frames", "N",
                         "length of a match in frames (default {default}, five "
                         "minutes);\nit also ends at game over",
                         1, UINT32_MAX, a.frames)
        .flag("continue", 0, "after game over a new game starts 120 frames later",
              a.continueAfterGameOver)
        .add(fels::probabilityOption("drop", "a frame is computed but not sent, with probability P",
                                     a.dropPpm))
        .unsignedInteger("keys-delay", "D", "keys act D frames late ({range})", 0,
                         fels::kMaxKeysDelayOptionFrames, a.keysDelay)
        .unsignedInteger("latency", "D",
                         "keys reach the game D frames late, and the echo shows it ({range})", 0,
                         fels::kMaxLatencyFrames, a.latency)
        .section("Real time over a timed network (simulated clock, deterministic per seed):")
        .real("delay", "MS",
              "one-way delay of every datagram, both ways, in milliseconds\n"
              "(fractions allowed); plays real time at 60 frames a second",
              0, kMaxDelayMs, a.delay)
        .real("delay-up", "MS", "the delay of keys datagrams alone (default: --delay)", 0,
              kMaxDelayMs, a.delayUp)
        .real("delay-down", "MS", "the delay of frames alone (default: --delay)", 0, kMaxDelayMs,
              a.delayDown)
        .real("jitter", "MS",
              "each datagram's delay is drawn uniformly from base - MS to\n"
              "base + MS (never below 0) from the match's seed",
              0, kMaxDelayMs, a.jitter)
        .real("step-time", "MS",
              "the player's frame step, from reading a frame to sending its\n"
              "keys (default {default})",
              0, kMaxDelayMs, a.stepTime)
        .section("Faults modelled only in felsserver:")
        .real("dup", "P", "refused: duplicated frames are not modelled in process", 0, 1, a.dup)
        .real("swap", "P", "refused: swapped frames are not modelled in process", 0, 1, a.swap)
        .integer("jobs", "N", "matches at once (default: every core)", 1, 4096, a.jobs);
}

// The options of the outputs and of reading results, and the closing text.
void addOutputOptions(cli::Parser& p, Args& a) {
    // The old name --out must go on working, as runBase passes it to whichever felsarena it
    // starts. The number of FILEs is left open here because it depends on the mode; main checks
    // it.
    p.section("Output:")
        .add(cli::Option{"output", 'o', "FILE",
                         "the JSON lines (default -, standard output; the summary then\n"
                         "goes to standard error)",
                         [&a](std::string_view v) -> std::optional<std::string> {
                             // A setter answers with a message to refuse the value and with
                             // nullopt to accept it.
                             if (v.empty()) return "expected a value, not an empty one";
                             a.out = std::string(v);
                             return std::nullopt;
                         }})
        .oldName("out")
        .text("record", "FILE", "a felsserver recording of the match (one seed only)", a.record)
        .flag("quiet", 'q', "no summary after a run and no progress bar", a.quiet)
        .text("html", "FILE", "a self-contained page of the run, summary or comparison", a.html)
        .section("Reading results:")
        .flag("summary", 0, "summarize the JSON lines of the FILEs (- is standard input)",
              a.summary)
        .flag("compare", 0, "B against A, matched by seed: two FILEs, A then B", a.compare)
        .flag("different-conditions", 0,
              "let --compare pair sides played under different conditions\n"
              "(a run with a fault against one without: what it costs)",
              a.differentConditions)
        .text("sequential", "PROGRAM",
              "play this build (B) against another build's felsarena "
              "(A) in\nbatches of seeds until the 95 % interval of the mean\ndifference excludes "
              "zero or --seeds is used up",
              a.sequential)
        .unsignedInteger("batch", "N", "seeds per batch of --sequential (default {default})", 1,
                         arena::kMaxSeedsPerRange, a.batch)
        .positionals("FILE", 0, SIZE_MAX, a.files)
        .epilog(
            "Exit status: 0 done, 1 an error (unreadable or malformed file, failed write,\n"
            "standard output included), 2 a bad command line, 130 stopped by SIGINT or SIGTERM:\n"
            "the lines of the matches done are whole, the summary is of them and says so.\n");
}

// The seeds and conditions of a run from the options; false with a bad command line's message
// in `error`.
bool runOptionsOf(Args& a, const cli::Parser& p, arena::RunOptions& run, std::string& error) {
    if (!arena::parseSeedRange(a.seeds, run.seeds, error)) return false;
    // Checked before anything is played or opened, as are the other refusals here, so a bad
    // command line costs no match.
    if (run.seeds.count() > arena::kMaxSeedsPerRun) {
        error = "a run takes at most " + std::to_string(arena::kMaxSeedsPerRun) +
                " seeds, since it keeps every line for its summary; split the range";
        return false;
    }
    if (!a.record.empty() && run.seeds.count() != 1) {
        error = "--record needs a single seed";
        return false;
    }
    run.conditions.frames = static_cast<uint32_t>(a.frames);
    run.conditions.continueAfterGameOver = a.continueAfterGameOver;
    run.conditions.dropPpm = a.dropPpm;
    run.conditions.keysDelayFrames = static_cast<uint32_t>(a.keysDelay);
    run.conditions.latencyFrames = static_cast<uint32_t>(a.latency);
    // Asks whether an option was given, not what it holds: --delay 0 still selects real time, and
    // the step time has a default above zero that must not switch it on.
    for (const char* o : {"delay", "delay-up", "delay-down", "jitter", "step-time"})
        a.timed = a.timed || p.given(o);
    if (a.timed) {
        // A direction's own option wins over --delay: with --delay 40 --delay-up 10 the keys take
        // 10 ms and the frames 40 ms. With only --jitter given, both bases are 0.
        a.link.upNs = msToNanos(p.given("delay-up") ? a.delayUp : a.delay);
        a.link.downNs = msToNanos(p.given("delay-down") ? a.delayDown : a.delay);
        a.link.jitterNs = msToNanos(a.jitter);
        a.link.stepNs = msToNanos(a.stepTime);
        // The link is kept twice: in the conditions for the matches played here, and in `a` for
        // conditionArgs.
        run.conditions.timed = true;
        run.conditions.link = a.link;
    }
    return true;
}

}  // namespace

// Parses, turns down combinations that make no sense, then hands over to one of the four modes.
// The modes that only read files return before a run is set up; the others need the seeds,
// conditions and stop signals prepared below.
int main(int argc, char** argv) {
    Args a;
    cli::Parser p(
        "felsarena", "[options] | --summary FILE... | --compare A.jsonl B.jsonl",
        "Plays the built-in player (felsbot's own code) against the game in process, with no\n"
        "sockets and no clock: the same frames and keys as felsserver --run-player "
        "felsbot on\nthe same seed, lockstep. Many seeds run on all cores; each match "
        "is one JSON line,\nfollowed by a summary.");
    addMatchOptions(p, a);
    addOutputOptions(p, a);
    // Holds a status when the parse has already settled the outcome, and the program then ends
    // with it; otherwise the run goes on.
    if (const auto done = cli::exitStatus(p.parse(argc, argv))) return *done;
    auto usage = [&p](const std::string& message) { return p.usageError(message); };
    if (a.dup > 0 || a.swap > 0)
        return usage(std::string(a.dup > 0 ? "--dup" : "--swap") +
                     " is not modelled in process: whether felsbot reads both frames in one pass "
                     "depends on when they reach its socket (felsserver --run-player plays it)");
    // Each mode counts as one, so the sum is above 1 as soon as two are asked for; 0 means a plain
    // run.
    const int modes = (a.summary ? 1 : 0) + (a.compare ? 1 : 0) + (a.sequential.empty() ? 0 : 1);
    if (modes > 1) return usage("--summary, --compare and --sequential exclude each other");
    if (a.differentConditions && !a.compare)
        return usage("--different-conditions goes with --compare");
    if (a.summary) {
        if (a.files.empty()) return usage("--summary needs at least one FILE");
        return summaryMode(a);
    }
    if (a.compare) {
        if (a.files.size() != 2) return usage("--compare needs two FILEs, A then B");
        return compareMode(a);
    }
    // From here on matches are played, and neither remaining mode takes a FILE: the program for
    // --sequential is that option's value.
    if (!a.files.empty()) return usage("unexpected argument '" + a.files[0] + "'");

    // Two outputs on one file would write over each other.
    for (const auto& [x, y] : {std::pair{a.out, a.record}, {a.out, a.html}, {a.record, a.html}})
        if (!x.empty() && !y.empty() && cli::sameOutput(x, y))
            return usage("two outputs go to " + x);
    arena::RunOptions run;
    std::string error;
    if (!runOptionsOf(a, p, run, error)) return usage(error);
    run.jobs = a.jobs > 0 ? static_cast<int>(a.jobs) : arena::availableCores();
    run.playerVersion = std::string(cli::projectVersion());
    // A progress bar is drawn only on a terminal, so that a log of standard error does not fill up
    // with it; a null stream means none.
    run.progress = !a.quiet && isatty(STDERR_FILENO) == 1 ? stderr : nullptr;
    installStopSignals();
    // Passes on the flag's address, so the runner can see a signal that arrives while matches are
    // being played.
    run.stop = &gStopSignal;
    if (!a.sequential.empty()) return sequentialMode(a, run);
    return playMode(a, run);
}
