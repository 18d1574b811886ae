#include "server/net/server_main.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <vector>

#include "cli/output_file.h"
#include "cli/version.h"
#include "format/recording.h"
#include "server/net/baseline.h"
#include "server/net/observers.h"
#include "server/net/player_process.h"
#include "server/net/recording_header.h"
#include "server/net/report.h"
#include "server/net/sim_network.h"
#include "server/net/socket_owner.h"
#include "server/net/udp_transport.h"

namespace fels {

namespace {

// The baseline's address on the in-process network; it never reaches a socket.
constexpr Endpoint kBaselineEndpoint{0x7f000001, 1};

// Loopback addresses tried for a player the server starts when no --bind was given:
// 127.0.0.1, 127.0.0.2, ... 127.0.0.254, 127.0.1.1, ...
constexpr int kLoopbackTries = 1024;
constexpr int kHostsPerLoopbackNet = 254;

uint32_t loopbackCandidate(int i) {
    return (127u << 24) | (static_cast<uint32_t>(i / kHostsPerLoopbackNet) << 8) |
           static_cast<uint32_t>(1 + i % kHostsPerLoopbackNet);
}

std::string dottedAddress(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

volatile std::sig_atomic_t gSignalled = 0;  // the first stop signal, 0 before one came
int gSignalPipeWrite = -1;

extern "C" void onStopSignal(int sig) {
    const int savedErrno = errno;
    if (gSignalled != 0) {
        // The second one ends felsserver as the signal does by default, and the player's
        // group with it.
        PlayerProcess::killRunningGroup();
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        raise(sig);
        errno = savedErrno;
        return;
    }
    gSignalled = sig;
    const char byte = 1;
    if (gSignalPipeWrite >= 0) {
        [[maybe_unused]] ssize_t n = write(gSignalPipeWrite, &byte, 1);
    }
    errno = savedErrno;
}

// With `restart`, a system call that a stop signal interrupts goes on (writes to a slow pipe; the
// waits for datagrams wake up through the pipe). Without, it fails with EINTR: the opening of a
// FIFO that has no reader yet must give way to the first signal.
void restartAfterStopSignals(bool restart) {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Ignores SIGPIPE and makes SIGINT and SIGTERM end the match. Returns a descriptor that
// becomes readable on the first stop signal, so that a waiting match wakes up; -1 if none.
int installStopSignals() {
    static int readEnd = -1;
    if (readEnd >= 0) return readEnd;
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        gSignalPipeWrite = fds[1];
        readEnd = fds[0];
    }
    restartAfterStopSignals(true);
    return readEnd;
}

std::string signalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal " + std::to_string(sig);
}

// A transport that reports Interrupted once `stop` says so: a stop signal, or an output that
// can no longer be written. Checked before every wait, so it ends in-process matches too.
class StoppableTransport : public Transport {
  public:
    StoppableTransport(Transport& inner, std::function<bool()> stop)
        : inner_(inner), stop_(std::move(stop)) {}
    ReceiveResult receive(Datagram& out, Nanos deadline) override {
        if (stop_()) return ReceiveResult::Interrupted;
        return inner_.receive(out, deadline);
    }
    void send(std::span<const uint8_t> bytes, const Endpoint& to) override {
        inner_.send(bytes, to);
    }
    void clientKnown(const Endpoint& client) override { inner_.clientKnown(client); }

  private:
    Transport& inner_;
    std::function<bool()> stop_;
};

// The baseline's network runs on a virtual clock, as fast as the game steps. In real time
// (--fps) this keeps it to the real clock: after each wait it sleeps until the real time that
// the virtual time reached stands for, so frame N goes out N / F seconds after the start. A
// signal cuts a sleep short, which StoppableTransport then sees.
class RealTimePace : public Transport {
  public:
    RealTimePace(Transport& inner, const Clock& virtualClock, const SteadyClock& realClock)
        : inner_(inner), virtual_(virtualClock), start_(realClock.now() - virtualClock.now()) {}
    ReceiveResult receive(Datagram& out, Nanos deadline) override {
        const ReceiveResult r = inner_.receive(out, deadline);
        const Nanos due = start_ + virtual_.now();  // on the steady clock: CLOCK_MONOTONIC
        const timespec at{static_cast<time_t>(due / kNanosPerSecond),
                          static_cast<long>(due % kNanosPerSecond)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        return r;
    }
    void send(std::span<const uint8_t> bytes, const Endpoint& to) override {
        inner_.send(bytes, to);
    }

  private:
    Transport& inner_;
    const Clock& virtual_;
    Nanos start_;  // the real time of virtual time 0
};

bool putText(std::FILE* f, const std::string& text, std::string& reason) {
    errno = 0;
    if (std::fputs(text.c_str(), f) == EOF || std::fflush(f) != 0) {
        reason = std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

Nanos elapsedSince(const SteadyClock& clock, Nanos start) {
    return clock.now() - start;
}

void say(const ServerIo& io, const std::string& message) {
    std::fprintf(io.err, "felsserver: %s\n", message.c_str());
}

// Says why the run ends before its match: interrupted if a stop signal came, else an error.
int fail(const ServerIo& io, const std::string& message) {
    say(io, message);
    return gSignalled != 0 ? kExitInterrupted : kExitError;
}

// The files a run writes and where its text report goes.
struct RunOutputs {
    cli::OutputFile recordOut, jsonOut;
    RecordingWriter recording;  // without --record it only buffers, and nothing reads it
    std::FILE* reportOut = nullptr;
};

// Opens --record and --json and writes the recording's header, before the match, so that an
// output that cannot be written costs no match. Until commit() nothing replaces a file. False
// with the reason in `error`.
bool openOutputs(const ServerOptions& o, const MatchOptions& m, const ServerIo& io, RunOutputs& out,
                 std::string& error) {
    // Until the outputs are open a stop signal cuts a blocking open short (a FIFO waiting for
    // its reader), and the run ends as interrupted, before any match.
    if (io.handleSignals) restartAfterStopSignals(false);
    auto openOutput = [&](cli::OutputFile& file, const std::string& path) {
        if (gSignalled == 0 && file.open(path, error)) return true;
        if (gSignalled != 0)
            error = "interrupted by " + signalName(gSignalled) + " while opening " + path;
        return false;
    };
    if (!o.recordPath.empty()) {
        if (!openOutput(out.recordOut, o.recordPath)) return false;
        std::FILE* f = out.recordOut.releaseStream();
        if (f == nullptr) {
            error = "cannot write recording " + o.recordPath + ": " + std::strerror(errno);
            return false;
        }
        out.recording.attach(f, o.recordPath);
    }
    out.recording.header(headerFor(o, m));
    if (!out.recording.flush()) {
        error = out.recording.error();
        return false;
    }
    if (!o.jsonPath.empty() && !openOutput(out.jsonOut, o.jsonPath)) return false;
    if (io.handleSignals) restartAfterStopSignals(true);
    // With a document on standard output, the text report goes to standard error.
    const bool outputOnStdout = out.recordOut.isStandardOutput() || out.jsonOut.isStandardOutput();
    out.reportOut = outputOnStdout ? io.err : io.out;
    return true;
}

// The report's fields known before the match.
MatchReport reportBefore(const ServerOptions& o) {
    MatchReport report;
    report.version = std::string(cli::projectVersion());
    report.seed = o.seed;
    report.pacing = o.pacing;
    report.fps = o.fps;
    report.frameLimit = o.frames;
    report.latencyFrames = o.latencyFrames;
    return report;
}

// What a match is played with, whichever its transport.
struct MatchSetup {
    const ServerOptions& options;
    MatchOptions& matchOptions;
    Rules& rules;
    ObserverList& observers;
    std::function<bool()> stopNow;  // a stop signal, or an output that can no longer be written
    SteadyClock& clock;
};

// Plays `transport` on `clock` and puts the result and the wall time into the report.
void playMatch(const MatchSetup& s, Transport& transport, const Clock& clock, MatchReport& report) {
    StoppableTransport stoppable(transport, s.stopNow);
    const Nanos start = s.clock.now();
    report.result = Match(s.matchOptions, s.rules, stoppable, clock, &s.observers).run();
    report.wallSeconds = static_cast<double>(elapsedSince(s.clock, start)) / kNanosPerSecond;
}

// The built-in player on the in-process network: lockstep on its virtual clock, or kept to the
// real one with --fps.
void playBaseline(const MatchSetup& s, MatchReport& report) {
    SimNetwork net({s.options.bindAddress, kServerPort});
    net.keepLog(false);
    BaselinePlayer baseline;
    baseline.join(net, kBaselineEndpoint);
    RealTimePace paced(net, net, s.clock);
    Transport& network =
        s.options.pacing == Pacing::RealTime ? static_cast<Transport&>(paced) : net;
    report.program = "baseline";
    playMatch(s, network, net, report);
    report.result.client.reset();
}

// Opens the server's socket. A player of the server's own may use any free loopback address;
// an address the user named must be that one. The address taken goes to `address`.
bool openSocket(const ServerOptions& o, UdpTransport& udp, uint32_t& address, std::string& error) {
    const bool pick = !o.bindGiven && !o.runPlayer.empty();
    address = o.bindAddress;
    bool open = udp.open(address, error);
    for (int i = 1; !open && pick && udp.addressInUse() && i < kLoopbackTries; ++i) {
        address = loopbackCandidate(i);
        open = udp.open(address, error);
    }
    return open;
}

// How a UDP match ended beside its result: the socket's error, and the player's exit when it
// exited during the match.
struct UdpEnd {
    std::string transportError;
    std::optional<PlayerExit> earlyExit;
};

// The match over UDP with the player started here (--run-player) or by hand. False with the
// reason in `error` when the socket cannot be opened or the player cannot start: no match.
bool playUdp(const MatchSetup& s, int signalFd, const ServerIo& io, MatchReport& report,
             UdpEnd& end, std::string& error) {
    const ServerOptions& o = s.options;
    UdpTransport udp(s.clock);
    uint32_t address = 0;
    if (!openSocket(o, udp, address, error)) return false;
    if (signalFd >= 0) udp.watch(signalFd);
    report.server = formatEndpoint({address, kServerPort});
    if (o.runPlayer.empty()) say(io, "waiting for a player at " + report.server);
    PlayerProcess player;
    if (!o.runPlayer.empty()) {
        const std::string playerAddress = address == 0 ? "127.0.0.1" : dottedAddress(address);
        report.playerCommand = o.playerCommand(playerAddress);
        if (!player.start(report.playerCommand, error)) return false;
        // Only the player started here may be the client: the socket its first keys
        // datagram comes from must be one its process group holds.
        s.matchOptions.acceptClient = [&player](const Endpoint& from) {
            return socketHeldByGroup(from, player.pid());
        };
        udp.watch(player.exitFd());
        report.program = o.runPlayer;
    }
    playMatch(s, udp, s.clock, report);
    end.transportError = udp.error();
    if (report.result.end == EndReason::Interrupted) end.earlyExit = player.poll();
    report.playerStopped = player.stop();
    return true;
}

// Why the match ended early, for the error line and the exit status; a player that exited
// during the match goes into the report.
int endStatus(MatchReport& report, const UdpEnd& end, const RecordingWriter& recording,
              const ServerIo& io) {
    if (report.result.end == EndReason::PlayerSilent) {
        say(io, report.result.error + "; match aborted");
        return kExitError;
    }
    if (report.result.end != EndReason::Interrupted) return kExitOk;
    if (!end.transportError.empty()) {
        say(io, end.transportError);
        return kExitError;
    }
    if (!recording.error().empty()) return kExitError;  // said with the recording
    if (gSignalled != 0) {
        say(io, "interrupted by " + signalName(gSignalled));
        return kExitInterrupted;
    }
    if (end.earlyExit) {
        report.result.end = EndReason::PlayerExited;
        report.playerExit = *end.earlyExit;
        report.playerStopped.reset();
        say(io,
            "the player exited after " + std::to_string(report.result.framesPlayed) + " frames");
        return kExitPlayerExited;
    }
    return kExitOk;
}

// Ends the recording and puts it in place; one that failed is dropped and said.
bool commitRecording(RunOutputs& out, const MatchResult& result, const ServerIo& io) {
    const bool endedByIt = !out.recording.error().empty();
    out.recording.end(result.framesPlayed, result.end);
    std::string error;
    if (out.recording.finish(error) && out.recordOut.commit(error)) return true;
    say(io, error + (endedByIt
                         ? "; match ended after " + std::to_string(result.framesPlayed) + " frames"
                         : ""));
    out.recordOut.discard();
    return false;
}

bool writeReport(const RunOutputs& out, const MatchReport& report, const ServerIo& io) {
    std::string reason;
    if (putText(out.reportOut, formatReport(report), reason)) return true;
    say(io, std::string("cannot write the report to ") +
                (out.reportOut == io.err ? "standard error" : "standard output") + ": " + reason);
    return false;
}

// Writes the JSON report and puts it in place; one that failed is dropped and said.
bool commitJson(RunOutputs& out, const std::string& path, const MatchReport& report,
                const ServerIo& io) {
    std::string error;
    std::FILE* f = out.jsonOut.stream();
    if (f != nullptr) std::fputs(formatReportJson(report).c_str(), f);
    if (f == nullptr) error = "cannot write " + path + ": " + std::strerror(errno);
    if (f != nullptr && out.jsonOut.commit(error)) return true;
    say(io, error);
    out.jsonOut.discard();
    return false;
}

// Each complete output is put in place, the report printed; false if any of them failed.
bool finishOutputs(const ServerOptions& o, RunOutputs& out, const MatchReport& report,
                   const ServerIo& io) {
    bool ok = o.recordPath.empty() || commitRecording(out, report.result, io);
    ok = writeReport(out, report, io) && ok;
    // felsbot has no end of its own: one started by hand goes on waiting for frames.
    if (!o.baseline && o.runPlayer.empty() && report.result.client)
        say(io, "the player at " + formatEndpoint(*report.result.client) +
                    " was started by hand and keeps waiting for frames until it is stopped "
                    "(Ctrl-C where it runs; with --run-player PROGRAM felsserver starts and "
                    "stops it)");
    return (o.jsonPath.empty() || commitJson(out, o.jsonPath, report, io)) && ok;
}

}  // namespace

int runServer(const ServerOptions& o, const RulesFactory& makeRules, const ServerIo& io) {
    // Signals first, so that one that comes while an output is opened (a pipe waiting for its
    // reader) or while the player starts ends the run in order.
    const int signalFd = io.handleSignals ? installStopSignals() : -1;
    MatchOptions matchOptions = o.matchOptions();
    std::string error;
    RunOutputs out;
    if (!openOutputs(o, matchOptions, io, out, error)) return fail(io, error);

    GameOptions gameOptions;
    gameOptions.continueAfterGameOver = o.continueAfterGameOver;
    std::unique_ptr<Rules> rules = makeRules(o.seed, gameOptions);

    SteadyClock clock;
    RecordingObserver recorder(out.recording);
    ProgressLine progress(io.err, clock, isatty(fileno(io.err)) == 1);
    ObserverList observers;
    if (!o.recordPath.empty()) observers.add(&recorder);
    observers.add(&progress);
    auto stopNow = [&out]() { return gSignalled != 0 || !out.recording.error().empty(); };
    const MatchSetup setup{o, matchOptions, *rules, observers, stopNow, clock};

    MatchReport report = reportBefore(o);
    UdpEnd udpEnd;
    if (o.baseline) {
        playBaseline(setup, report);
    } else if (!playUdp(setup, signalFd, io, report, udpEnd, error)) {
        return fail(io, error);
    }
    progress.finish();
    int status = endStatus(report, udpEnd, out.recording, io);
    if (!finishOutputs(o, out, report, io)) status = kExitError;
    return status;
}

}  // namespace fels
