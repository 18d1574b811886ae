// felsmind: runs the player again over a recorded match and writes the page that shows what it
// had in mind, frame by frame.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/output_file.h"
#include "mind/child_run.h"
#include "mind/mind_page.h"
#include "mind/rerun.h"

namespace {

constexpr int kExitStopped = 1;  // the re-run stopped early, or a file failed

constexpr char kAbout[] =
    "Runs the player's own code (felsbot's frame step and control step) again over a match\n"
    "recorded by felsserver --record, checks at every frame that it computes the keys the\n"
    "recording holds, and writes one self-contained HTML page that replays the match with\n"
    "what the player had in mind drawn over it: every track with its velocity and hit radius,\n"
    "the most urgent rock, the target and the planned shot, own and foreign shots, the\n"
    "heading, calibrations, and the rocks it aimed at lately.";

constexpr char kEpilog[] =
    "The page takes ?frame=N (open on frame N, paused) and &layers=none (every layer off) or\n"
    "&layers=tracks,plan (only those). Keys: space plays, the arrows step, 1 to 8 toggle the\n"
    "layers, n and N jump to the next and previous ship lost, w and W to the next and previous\n"
    "wave cleared, c and C to calibrations.\n"
    "\n"
    "Lockstep recordings replay exactly through dropped, duplicated and swapped frames, late\n"
    "keys and keys latency. In real time a frame can go out before the answer to the one\n"
    "before; felsmind notes where, since the player may then have read both at once.\n"
    "\n"
    "Exit status: 0 the keys are equal at every frame and the page is written; 1 the re-run\n"
    "stopped (keys differ, the player's assertion failed, the recording cannot be replayed,\n"
    "or it is not whole: a record it cannot read, a cut file, no end record; the page is still\n"
    "written, up to there), or a file cannot be read or written; 2 bad usage.\n";

// What the re-run's process tells felsmind through shared memory: how far it got, and whether it
// had finished the re-run (then a death is not the player's).
struct Watch {
    fels::mind::RerunProgress progress;
    std::atomic<bool> rerunDone{false};
};
static_assert(std::atomic<bool>::is_always_lock_free);

// Writes the page of `rerun` to `output` and says how the re-run went; felsmind's status. The
// page's replay part comes from `ahead` when given (begun on `input` beside the re-run).
int present(const std::string& input, const std::string& output,
            const fels::mind::RerunResult& rerun, double seconds,
            fels::mind::ReplayAhead* ahead = nullptr) {
    if (rerun.status == fels::mind::RerunResult::Status::Unreadable) {
        std::fprintf(stderr, "felsmind: %s\n", rerun.message.c_str());
        return kExitStopped;
    }
    // A page without a single frame of the mind would only look like one: none is written.
    if (rerun.header.baseline) {
        std::fprintf(stderr,
                     "felsmind: %s: %s; no page written (felsview %s -o PAGE.html shows the "
                     "match itself)\n",
                     input.c_str(), rerun.message.c_str(), input.c_str());
        return kExitStopped;
    }

    std::string page, error;
    fels::mind::MindPageFigures figures;
    const bool made = ahead != nullptr ? fels::mind::mindPage(*ahead, rerun, page, figures, error)
                                       : fels::mind::mindPage(input, rerun, page, figures, error);
    if (!made || !cli::writeOutput(output, page, error)) {
        std::fprintf(stderr, "felsmind: %s\n", error.c_str());
        return kExitStopped;
    }
    const char* shown = output == "-" ? "standard output" : output.c_str();
    if (!rerun.note.empty())
        std::fprintf(stderr, "felsmind: %s: %s\n", input.c_str(), rerun.note.c_str());
    if (rerun.status != fels::mind::RerunResult::Status::Complete) {
        std::fprintf(stderr, "felsmind: %s: %s\n", input.c_str(), rerun.message.c_str());
        std::fprintf(stderr,
                     "felsmind: re-run stopped at frame %u; the page, up to there, has %zu frames "
                     "(%zu bytes) and went to %s\n",
                     rerun.stopFrame, figures.frames, figures.pageBytes, shown);
        return kExitStopped;
    }
    std::fprintf(stderr,
                 "felsmind: %zu frames re-run in %.2f s, keys equal in all %zu answers; %zu bytes "
                 "(the mind %zu of them) written to %s\n",
                 figures.frames, seconds, rerun.answersChecked, figures.pageBytes,
                 figures.mindBytes, shown);
    return cli::kExitOk;
}

// The re-run and its page, as one process does it.
int rerunAndPresent(const std::string& input, const std::string& output, Watch& watch) {
    // The replay's part of the page needs only the recording: made beside the re-run.
    fels::mind::ReplayAhead ahead(input);
    const auto start = std::chrono::steady_clock::now();
    fels::mind::RerunOptions options;
    options.progress = &watch.progress;
    const fels::mind::RerunResult rerun = fels::mind::rerunRecording(input, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    watch.rerunDone.store(true, std::memory_order_release);
    return present(input, output, rerun, seconds, &ahead);
}

// The text of the failed assertion in what a process wrote to standard error ("FILE:LINE:
// FUNCTION: Assertion `EXPR' failed."), taken out of `err`; empty when there is none.
std::string takeAssertion(std::string& err) {
    const size_t mark = err.rfind("Assertion `");
    if (mark == std::string::npos) return {};
    const size_t begin = err.rfind('\n', mark);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    const size_t newline = err.find('\n', mark);
    const size_t to = newline == std::string::npos ? err.size() : newline + 1;
    std::string line = err.substr(from, to - from);
    err.erase(from, to - from);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // The C library begins the line with the program's name.
    const std::string self = std::string(program_invocation_short_name) + ": ";
    if (line.rfind(self, 0) == 0) line.erase(0, self.size());
    return line;
}

std::string frameText(int64_t frame) {
    return frame < 0 ? "before the first frame" : "at frame " + std::to_string(frame);
}

// The re-run's process died of `sig`. A failed assertion of the player's during the re-run gets
// the page up to the frame before, re-run here to there, and status 1; another fault in the code
// (a crash, an abort) is said as it was, with status 1; a signal from outside is passed on.
int afterDeath(const std::string& input, const std::string& output, const Watch& watch, int sig,
               std::string err) {
    const bool inRerun = !watch.rerunDone.load(std::memory_order_acquire);
    const uint64_t frameRecords = watch.progress.frameRecords.load(std::memory_order_acquire);
    const std::string at = frameText(watch.progress.frame.load(std::memory_order_relaxed));
    const std::string assertion = sig == SIGABRT && inRerun ? takeAssertion(err) : "";
    std::fputs(err.c_str(), stderr);
    if (!assertion.empty()) {
        fels::mind::RerunOptions options;
        options.stopBefore = frameRecords;
        options.stopReason = "the player's assertion failed " + at + ": " + assertion;
        // Before the first frame there is nothing to show, and no safe place to stop again.
        const fels::mind::RerunResult rerun = frameRecords > 0
                                                  ? fels::mind::rerunRecording(input, options)
                                                  : fels::mind::RerunResult{};
        if (rerun.status != fels::mind::RerunResult::Status::StoppedBefore) {
            std::fprintf(stderr, "felsmind: %s: %s; no page written\n", input.c_str(),
                         options.stopReason.c_str());
            return kExitStopped;
        }
        present(input, output, rerun, 0.0);
        return kExitStopped;
    }
    for (const int fault : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        if (sig != fault) continue;
        const std::string where = inRerun ? "in the re-run " + at : "after the re-run";
        std::fprintf(stderr, "felsmind: %s: ended by signal %s %s\n", input.c_str(),
                     fels::mind::signalText(sig).c_str(), where.c_str());
        return kExitStopped;
    }
    // A signal from outside (a closed pipe, an interrupt, a kill) ends felsmind as it would
    // have ended it in one process.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return kExitStopped;
}

// Runs the re-run and its page in a process of its own, so that the player's assertion, which
// aborts, ends only that process and is reported.
int watchedRerun(const std::string& input, const std::string& output) {
    const fels::mind::SharedState<Watch> shared;
    if (shared.get() == nullptr) {
        std::fprintf(stderr, "felsmind: cannot share memory with the re-run: %s\n",
                     std::strerror(errno));
        return kExitStopped;
    }
    Watch& watch = *shared.get();
    const fels::mind::ChildEnd end =
        fels::mind::runInChild([&] { return rerunAndPresent(input, output, watch); });
    if (!end.started) {
        std::fprintf(stderr, "felsmind: %s\n", end.error.c_str());
        return kExitStopped;
    }
    if (!end.exited) return afterDeath(input, output, watch, end.status, end.err);
    std::fputs(end.err.c_str(), stderr);
    return end.status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string output;
    std::vector<std::string> inputs;
    cli::Parser parser("felsmind", "MATCH.rec -o PAGE.html", kAbout);
    parser
        .add(cli::Option("output", 'o', "FILE", "write the page to FILE (- for standard output)",
                         [&](std::string_view v) -> std::optional<std::string> {
                             if (v.empty()) return "an empty file name";
                             output = std::string(v);
                             return std::nullopt;
                         }))
        .positionals("MATCH.rec", 1, 1, inputs)
        .epilog(kEpilog);
    if (const auto done = cli::exitStatus(parser.parse(argc, argv))) return *done;
    if (output.empty()) return parser.usageError("no output file given (-o PAGE.html)");
    const std::string& input = inputs.front();
    // A recording is read in pieces after its header is checked, which needs a file.
    if (input == "-")
        return parser.usageError(
            "a recording cannot be read from standard input; name the file (felsmind MATCH.rec -o "
            "PAGE.html)");
    if (const auto same = cli::outputIsInput(input, output, "recording")) {
        std::fprintf(stderr, "felsmind: %s\n", same->c_str());
        return kExitStopped;
    }

    return watchedRerun(input, output);
}
