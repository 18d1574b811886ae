// felsview: turns a match recording into one self-contained HTML file that plays it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "view/page.h"
#include "view/replay.h"

namespace {

constexpr int kExitError = 1;
constexpr char kStandardOutput[] = "-";

// Whether `a` and `b` are the same file (the same inode of the same device).
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes all of `data` to `fd`; false with errno set when it cannot.
bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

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
        "written, 2 a bad command line.");
    if (const auto done = cli::exitStatus(parser.parse(argc, argv))) return *done;
    if (output.empty()) {
        return parser.usageError(
            "no output file given (-o MATCH.html, or -o - for standard output)");
    }
    const std::string& input = inputs.front();
    const bool toStandardOutput = output == kStandardOutput;

    // The page is written only once the whole recording is read, so the output must not be the
    // recording itself: writing it would destroy what is being read.
    struct stat in {
    }, out{};
    const bool outputExists =
        toStandardOutput ? ::fstat(STDOUT_FILENO, &out) == 0 : ::stat(output.c_str(), &out) == 0;
    if (::stat(input.c_str(), &in) == 0 && outputExists && sameFile(in, out)) {
        return fail((toStandardOutput ? std::string("standard output") : output) +
                    " is the recording " + input + " itself; it is left as it is");
    }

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
    if (!complete) {
        std::fprintf(stderr, "felsview: %s; the replay ends there\n",
                     error.empty() ? (input + " was cut off").c_str() : error.c_str());
    }

    fels::view::PageExtras extras;
    extras.timeline = {timeline.shipsLost(), timeline.wavesCleared(), timeline.saucers(),
                       timeline.framesDropped()};
    const std::string page = builder.page(extras);
    int fd = STDOUT_FILENO;
    if (!toStandardOutput) {
        fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail("cannot write " + output + ": " + std::strerror(errno));
    }
    bool written = writeAll(fd, page);
    int problem = written ? 0 : errno;
    if (!toStandardOutput && ::close(fd) != 0 && written) {
        written = false;
        problem = errno;
    }
    if (!written) {
        return fail("cannot write " + (toStandardOutput ? std::string("standard output") : output) +
                    ": " + std::strerror(problem));
    }
    std::fprintf(toStandardOutput ? stderr : stdout,
                 "felsview: %zu frames, %zu bytes written to %s\n", builder.frames(), page.size(),
                 toStandardOutput ? "standard output" : output.c_str());
    return cli::kExitOk;
}
