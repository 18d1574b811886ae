// felsview: turns a match recording into one self-contained HTML file that plays it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "view/page.h"
#include "view/replay.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: felsview MATCH.rec -o MATCH.html\n"
    "\n"
    "Writes one HTML file that plays the recorded match (felsserver --record) in a browser,\n"
    "with nothing to fetch: open it from disk. Space plays and pauses, the arrow keys step.\n"
    "The page also takes ?frame=N (show frame N, paused).\n";

int usage(const char* problem) {
    if (problem) std::fprintf(stderr, "felsview: %s\n", problem);
    std::fputs(kUsage, problem ? stderr : stdout);
    return problem ? kExitUsage : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage(nullptr);
        if (a == "-o" || a == "--output") {
            if (i + 1 >= argc) return usage("-o needs a file name");
            output = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage(("unknown option '" + a + "'").c_str());
        } else if (input.empty()) {
            input = a;
        } else {
            return usage("more than one recording given");
        }
    }
    if (input.empty()) return usage("no recording given");
    if (output.empty()) return usage("no output file given (-o MATCH.html)");

    fels::view::ReplayBuilder builder;
    fels::view::TimelineBuilder timeline;
    bool complete = false;
    std::string error;
    bool read = fels::view::readMatchFrames(
        input,
        [&](const fels::view::MatchFrame& f) {
            builder.add(f.info, f.list);
            timeline.add(f.info.index, f.list, f.dropped);
        },
        complete, error);
    if (!read) {
        std::fprintf(stderr, "felsview: %s\n", error.c_str());
        return kExitError;
    }
    if (!complete) {
        std::fprintf(stderr, "felsview: %s; the replay ends there\n",
                     error.empty() ? (input + " was cut off").c_str() : error.c_str());
    }

    fels::view::PageExtras extras;
    extras.timeline = {timeline.shipsLost(), timeline.wavesCleared(), timeline.saucers(),
                       timeline.framesDropped()};
    std::string page = builder.page(extras);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "felsview: cannot write %s: %s\n", output.c_str(),
                     std::strerror(errno));
        return kExitError;
    }
    std::fprintf(stderr, "felsview: %zu frames, %zu bytes written to %s\n", builder.frames(),
                 page.size(), output.c_str());
    return kExitOk;
}
