// felsview: turns a match recording into one self-contained HTML file that plays it.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/output_file.h"
#include "view/page.h"
#include "view/replay.h"

namespace {

constexpr int kExitError = 1;
constexpr char kStandardOutput[] = "-";

int fail(const std::string& message) {
    std::fprintf(stderr, "felsview: %s\n", message.c_str());
    return kExitError;
}

}  // namespace

int main(int argc, char** argv) {
    std::string output;
    std::vector<std::string> inputs;
    cli::Parser parser(
        "felsview", "MATCH.rec -o MATCH.html",
        "Writes one HTML file that plays the recorded match (felsserver --record) in a browser,\n"
        "with nothing to fetch: open it from disk. Space plays and pauses, the arrow keys step.\n"
        "The page also takes ?frame=N (show frame N, paused).");
    parser.add(cli::Option{"output", 'o', "FILE",
                           "write the page to FILE; - writes it to standard output (the line\n"
                           "that tells what was written then goes to standard error)",
                           [&](std::string_view v) -> std::optional<std::string> {
                               if (v.empty())
                                   return "expected a file name, or - for standard output";
                               output = std::string(v);
                               return std::nullopt;
                           }});
    parser.positionals("MATCH.rec", 1, 1, inputs);
    parser.epilog(
        "Exit status: 0 the page was written, 1 the recording could not be read or the page not\n"
        "written, or the recording is not whole (a record it cannot read, a cut file, no end\n"
        "record): the page of what it holds is written all the same; 2 a bad command line.");
    if (const auto done = cli::exitStatus(parser.parse(argc, argv))) return *done;
    if (output.empty()) {
        return parser.usageError(
            "no output file given (-o MATCH.html, or -o - for standard output)");
    }
    const std::string& input = inputs.front();
    // A recording is read in pieces after its header is checked, which needs a file.
    if (input == "-")
        return parser.usageError(
            "a recording cannot be read from standard input; name the file (felsview MATCH.rec -o "
            "PAGE.html)");
    const bool toStandardOutput = output == kStandardOutput;

    // The page is written only once the whole recording is read, so the output must not be the
    // recording itself: writing it would destroy what is being read.
    if (const auto same = cli::outputIsInput(input, output, "recording")) return fail(*same);

    fels::view::ReplayBuilder builder;
    fels::view::TimelineBuilder timeline;
    bool complete = false;
    std::string error;
    const bool read = fels::view::readMatchFrames(
        input,
        [&](const fels::view::MatchFrame& f) {
            builder.add(f.info, f.list);
            timeline.add(f.info.index, f.list, f.dropped);
        },
        complete, error);
    if (!read) return fail(error);
    const std::string broken =
        complete ? "" : (error.empty() ? input + " was cut off before its end record" : error);

    fels::view::PageExtras extras;
    extras.timeline = {timeline.shipsLost(), timeline.wavesCleared(), timeline.saucers(),
                       timeline.framesDropped()};
    const std::string page = builder.page(extras);
    // A file is replaced only by the whole page, so a failed run leaves the old one.
    if (!cli::writeOutput(output, page, error)) return fail(error);
    std::fprintf(toStandardOutput ? stderr : stdout,
                 "felsview: %zu frames, %zu bytes written to %s\n", builder.frames(), page.size(),
                 toStandardOutput ? "standard output" : output.c_str());
    // A recording that is not whole still gets the page of what it holds, and status 1.
    if (!broken.empty()) return fail(broken + "; the page ends there");
    return cli::kExitOk;
}
