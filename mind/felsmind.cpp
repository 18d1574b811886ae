// felsmind: runs the player again over a recorded match and writes the page that shows what it
// had in mind, frame by frame.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/output_file.h"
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
    "stopped (keys differ, the recording cannot be replayed, or it is not whole: a record\n"
    "it cannot read, a cut file, no end record; the page is still written, up to there), or a\n"
    "file cannot be read or written; 2 bad usage.\n";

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

    const auto start = std::chrono::steady_clock::now();
    const fels::mind::RerunResult rerun = fels::mind::rerunRecording(input);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    if (!fels::mind::mindPage(input, rerun, page, figures, error) ||
        !cli::writeOutput(output, page, error)) {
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
