// felsmind: runs the player again over a recorded match and writes the page that shows what it
// had in mind, frame by frame.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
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
    "stopped (keys differ, or the recording cannot be replayed: the page is still\n"
    "written, up to there), or a file cannot be read or written; 2 bad usage.\n";

// Whether the page would go into the recording itself, which writing would destroy.
bool outputIsInput(const std::string& input, const std::string& output) {
    struct stat in {};
    struct stat out {};
    if (::stat(input.c_str(), &in) != 0) return false;
    const bool exists =
        output == "-" ? ::fstat(STDOUT_FILENO, &out) == 0 : ::stat(output.c_str(), &out) == 0;
    return exists && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

bool writeAll(const std::string& path, const std::string& data, std::string& error) {
    const bool toStdout = path == "-";
    std::FILE* f = toStdout ? stdout : std::fopen(path.c_str(), "wbe");
    if (f == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = (toStdout ? std::fflush(f) == 0 : std::fclose(f) == 0) && ok;
    if (!ok)
        error = "cannot write " + (toStdout ? std::string("standard output") : path) + ": " +
                std::strerror(errno);
    return ok;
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
    if (outputIsInput(input, output)) {
        std::fprintf(stderr, "felsmind: %s is the recording %s itself; it is left as it is\n",
                     output == "-" ? "standard output" : output.c_str(), input.c_str());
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

    std::string page, error;
    fels::mind::MindPageFigures figures;
    if (!fels::mind::mindPage(input, rerun, page, figures, error) ||
        !writeAll(output, page, error)) {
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
