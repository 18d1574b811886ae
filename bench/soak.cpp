// A long lockstep match with --continue: felsbot against felsserver for a million frames. Both
// must last to the frame limit, and neither may grow: the resident memory of each (VmRSS) is
// taken after the first 10,000 frames, every 100,000 frames, and just before the end.
//
// The server records the match into a pipe that this program reads, which tells how far the
// match is (the server is ahead by what the pipe and its buffer hold, some hundred frames);
// while this program holds off reading, the server waits on the pipe and the player on the
// server, so every figure is taken with both at rest. `make soak` runs it; `soak_match --help`
// lists the options.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "format/recording.h"
#include "tests/matches/match_runner.h"
#include "tests/server/free_address.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Recording layout (format/README.md): a header, then records by kind. The recording comes
// through a pipe, which RecordingReader does not read, so the records are counted here.
using fels::kRecordingHeaderBytes;
constexpr uint8_t kFrameSent = static_cast<uint8_t>(fels::RecordKind::FrameSent);
constexpr uint8_t kKeys = static_cast<uint8_t>(fels::RecordKind::KeysReceived);
constexpr uint8_t kFrameDropped = static_cast<uint8_t>(fels::RecordKind::FrameDropped);
constexpr uint8_t kName = static_cast<uint8_t>(fels::RecordKind::NameReceived);
constexpr uint8_t kEnd = static_cast<uint8_t>(fels::RecordKind::End);
constexpr int kSoakOctet = 232;
constexpr auto kSettle = std::chrono::milliseconds(200);

// The frame limit felsserver takes.
constexpr int64_t kMaxFrames = UINT32_MAX;
constexpr int64_t kMaxToleranceKb = 1 << 30;

using fels::matches::readFile;

// Counts the frames of a recording as it streams in.
class RecordCounter {
  public:
    // Takes more bytes; false on a record kind the format does not have.
    bool feed(const uint8_t* data, size_t n) {
        buffer_.insert(buffer_.end(), data, data + n);
        size_t at = 0;
        if (!headerDone_) {
            if (buffer_.size() < kRecordingHeaderBytes) return true;
            at = kRecordingHeaderBytes;
            headerDone_ = true;
        }
        for (;;) {
            const long size = recordSize(at);
            if (size < 0) return false;
            if (size == 0) break;
            const uint8_t kind = buffer_[at];
            if (kind == kFrameSent || kind == kFrameDropped) ++frames_;
            if (kind == kEnd) ended_ = true;
            at += static_cast<size_t>(size);
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }
    // Frames played so far (no faults here: each frame is sent or dropped once).
    long frames() const { return frames_; }
    bool ended() const { return ended_; }

  private:
    // Bytes of the record at `at`; 0 while it is not all there, -1 for an unknown kind.
    long recordSize(size_t at) const {
        const size_t have = buffer_.size() - at;
        if (have == 0) return 0;
        long size = 0;
        switch (buffer_[at]) {
            case kFrameSent:
            case kFrameDropped:
                if (have < 3) return 0;
                size = 3 + (buffer_[at + 1] | (buffer_[at + 2] << 8)) + 2;
                break;
            case kKeys:
                size = 3;
                break;
            case kName:
                if (have < 2) return 0;
                size = 2 + buffer_[at + 1];
                break;
            case kEnd:
                size = 6;
                break;
            default:
                return -1;
        }
        return static_cast<size_t>(size) <= have ? size : 0;
    }

    std::vector<uint8_t> buffer_;
    bool headerDone_ = false;
    long frames_ = 0;
    bool ended_ = false;
};

struct Sample {
    long frame;
    int64_t serverKb;
    int64_t playerKb;
    double seconds;
};

// Starts felsserver with `args`, its standard output and error into DIR/out and DIR/err;
// -1 (said) when it cannot.
pid_t startServer(const fs::path& dir, std::vector<std::string>& args) {
    std::vector<char*> argvServer;
    std::string program = FELSSERVER_PATH;
    argvServer.push_back(program.data());
    for (auto& a : args) argvServer.push_back(a.data());
    argvServer.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t server = -1;
    if (posix_spawn(&server, FELSSERVER_PATH, &fa, nullptr, argvServer.data(), environ) != 0) {
        std::perror("posix_spawn");
        return -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return server;
}

// Where the soak takes its memory samples: the first after `early` frames, then at every
// multiple of `every`, and the last at frame `last`.
struct SampleFrames {
    long early, every, last;
};

// What reading the recording gave.
struct Watched {
    RecordCounter counter;
    std::vector<Sample> samples;
    bool malformed = false;
};

// Reads the recording from `in` to its end, and samples both programs' resident memory at the
// frames `at` names, printing each sample.
void watch(int in, pid_t server, const SampleFrames& at,
           std::chrono::steady_clock::time_point start, Watched& w) {
    std::optional<int> player;
    long nextSample = at.early;
    uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) break;
        if (!w.counter.feed(buf, static_cast<size_t>(n))) {
            w.malformed = true;
            break;
        }
        if (!player) player = fels::matches::childOf(server);
        while (nextSample <= at.last && w.counter.frames() >= nextSample) {
            // Not reading: the server soon blocks on the full pipe and the player waits for
            // its next frame, so both are taken at rest.
            std::this_thread::sleep_for(kSettle);
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto s = fels::matches::residentKb(server);
            const auto p = player ? fels::matches::residentKb(*player) : std::nullopt;
            w.samples.push_back({w.counter.frames(), s.value_or(-1), p.value_or(-1), secs});
            std::printf("frame %8ld  %7.1f s  felsserver %7lld kB  felsbot %7lld kB\n",
                        w.counter.frames(), secs, static_cast<long long>(s.value_or(-1)),
                        static_cast<long long>(p.value_or(-1)));
            std::fflush(stdout);
            nextSample = (nextSample / at.every + 1) * at.every;  // the next multiple of --every
            if (nextSample > at.last && w.samples.back().frame < at.last) nextSample = at.last;
        }
    }
}

// Prints the report and the verdict of the soak; its exit status.
int verdict(const Watched& w, const fels::matches::MatchOutcome& o, double secs,
            int64_t toleranceKb) {
    std::printf("\n%s", o.report.c_str());
    std::printf("%ld frames in %.1f s (%.0f frames/s), %zu lost-frame reports\n",
                w.counter.frames(), secs, w.counter.frames() / secs, o.lostFrameReports.size());
    bool ok = true;
    if (w.malformed || !w.counter.ended()) {
        std::printf("FAIL: the recording %s\n", w.malformed ? "is malformed" : "has no end");
        ok = false;
    }
    if (!o.playedThrough() || o.text("ended") != "frame limit") {
        std::printf("FAIL: not played to the frame limit: %s\n", o.summary().c_str());
        ok = false;
    }
    const std::vector<Sample>& samples = w.samples;
    if (samples.size() < 2 || samples.front().serverKb < 0 || samples.front().playerKb < 0 ||
        samples.back().serverKb < 0 || samples.back().playerKb < 0) {
        std::printf("FAIL: resident memory could not be read\n");
        return 1;
    }
    const Sample& a = samples.front();
    const Sample& b = samples.back();
    std::printf(
        "resident memory after %ld and %ld frames: felsserver %lld -> %lld kB (%+lld), "
        "felsbot %lld -> %lld kB (%+lld); tolerance %ld kB\n",
        a.frame, b.frame, static_cast<long long>(a.serverKb), static_cast<long long>(b.serverKb),
        static_cast<long long>(b.serverKb - a.serverKb), static_cast<long long>(a.playerKb),
        static_cast<long long>(b.playerKb), static_cast<long long>(b.playerKb - a.playerKb),
        toleranceKb);
    if (b.serverKb - a.serverKb > toleranceKb || b.playerKb - a.playerKb > toleranceKb) {
        std::printf("FAIL: resident memory grew\n");
        ok = false;
    }
    std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t frames = 1'000'000;
    int64_t seed = 1;
    int64_t early = 10'000;
    int64_t every = 100'000;
    int64_t toleranceKb = 512;
    cli::Parser parser(
        "soak_match", "[options]",
        "Plays one long lockstep match of felsbot against felsserver with --continue and checks\n"
        "that both last to the frame limit and that neither's resident memory grows: it is\n"
        "taken after the first frames, at every interval, and shortly before the end.");
    parser.integer("frames", "N", "frames of the match (default 1000000)", 2, kMaxFrames, frames)
        .integer("seed", "N", "seed of the match (default 1)", 0, INT64_MAX, seed)
        .integer("early", "N", "first sample after N frames (default 10000)", 1, kMaxFrames, early)
        .integer("every", "N", "then a sample every N frames (default 100000)", 1, kMaxFrames,
                 every)
        .integer("tolerance-kb", "KB",
                 "growth allowed between the first and the last sample (default 512)", 0,
                 kMaxToleranceKb, toleranceKb)
        .epilog("Exit status: 0 the soak passed, 1 it failed, 2 a bad command line.");
    if (const auto done = cli::exitStatus(parser.parse(argc, argv))) return *done;
    // The last sample: near the end, yet before it by more than the server can run ahead.
    const int64_t last = frames - std::min<int64_t>(5000, frames / 10);
    if (early >= last) {
        return parser.usageError(
            "--early " + std::to_string(early) + " leaves no frames to watch: with --frames " +
            std::to_string(frames) + " the last sample is at frame " + std::to_string(last));
    }

    char tmpl[] = "/tmp/fels-soak-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path fifo = dir / "record";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        std::perror("mkfifo");
        return 1;
    }
    const uint32_t address = fels::test::freeServerAddress(kSoakOctet);
    std::vector<std::string> args = {"--bind",
                                     fels::test::dotted(address),
                                     "--seed",
                                     std::to_string(seed),
                                     "--frames",
                                     std::to_string(frames),
                                     "--continue",
                                     "--record",
                                     fifo.string(),
                                     "--json",
                                     (dir / "json").string(),
                                     "--run-player",
                                     FELSBOT_PATH};
    const pid_t server = startServer(dir, args);
    if (server < 0) return 1;
    // The server opens its files before the match starts, so this waits for it.
    const int in = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    Watched w;
    watch(in, server,
          SampleFrames{static_cast<long>(early), static_cast<long>(every), static_cast<long>(last)},
          start, w);
    close(in);
    int status = 0;
    waitpid(server, &status, 0);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    fels::matches::MatchOutcome o;
    o.args = args;
    o.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.report = readFile(dir / "out");
    o.err = readFile(dir / "err");
    o.json = fels::matches::parseJsonFields(readFile(dir / "json"));
    fels::matches::parseErr(o.err, o.lostFrameReports, o.otherErrLines);
    std::error_code ignored;
    fs::remove_all(dir, ignored);

    return verdict(w, o, secs, toleranceKb);
}
