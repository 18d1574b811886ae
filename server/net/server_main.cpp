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

RecordingHeader headerFor(const ServerOptions& o, const MatchOptions& m) {
    RecordingHeader h;
    h.lockstep = m.pacing == Pacing::Lockstep;
    h.continueAfterGameOver = o.continueAfterGameOver;
    h.baseline = o.baseline;
    h.seed = o.seed;
    h.frameLimit = o.frames;
    h.fpsMilli = h.lockstep ? 0 : fpsToMilli(o.fps);
    h.dropPpm = m.faults.dropPpm;
    h.dupPpm = m.faults.dupPpm;
    h.swapPpm = m.faults.swapPpm;
    h.keysDelayFrames = m.faults.keysDelayFrames;
    h.latencyFrames = m.faults.latencyFrames;
    h.lateMs = static_cast<uint32_t>(o.lateMs);
    h.abortMs = static_cast<uint32_t>(o.abortMs);
    return h;
}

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

}  // namespace

int runServer(const ServerOptions& o, const RulesFactory& makeRules, const ServerIo& io) {
    auto say = [&](const std::string& message) {
        std::fprintf(io.err, "felsserver: %s\n", message.c_str());
    };
    auto fail = [&](const std::string& message) {
        say(message);
        return gSignalled != 0 ? kExitInterrupted : kExitError;
    };
    // Signals first, so that one that comes while an output is opened (a pipe waiting for its
    // reader) or while the player starts ends the run in order.
    const int signalFd = io.handleSignals ? installStopSignals() : -1;
    MatchOptions matchOptions = o.matchOptions();
    std::string error;
    // Until the outputs are open a stop signal cuts a blocking open short (a FIFO waiting for
    // its reader), and the run ends as interrupted, before any match.
    if (io.handleSignals) restartAfterStopSignals(false);
    auto openOutput = [&](cli::OutputFile& out, const std::string& path) {
        if (gSignalled == 0 && out.open(path, error)) return true;
        if (gSignalled != 0)
            error = "interrupted by " + signalName(gSignalled) + " while opening " + path;
        return false;
    };

    // Every output is opened, and the recording's header written, before the match, so that
    // an output that cannot be written costs no match. Until commit() nothing replaces a file.
    cli::OutputFile recordOut, jsonOut;
    RecordingWriter recording;
    if (!o.recordPath.empty()) {
        if (!openOutput(recordOut, o.recordPath)) return fail(error);
        std::FILE* f = recordOut.releaseStream();
        if (f == nullptr)
            return fail("cannot write recording " + o.recordPath + ": " + std::strerror(errno));
        recording.attach(f, o.recordPath);
    }
    recording.header(headerFor(o, matchOptions));
    if (!recording.flush()) return fail(recording.error());
    if (!o.jsonPath.empty() && !openOutput(jsonOut, o.jsonPath)) return fail(error);
    if (io.handleSignals) restartAfterStopSignals(true);
    // With a document on standard output, the text report goes to standard error.
    const bool outputOnStdout = recordOut.isStandardOutput() || jsonOut.isStandardOutput();
    std::FILE* reportOut = outputOnStdout ? io.err : io.out;

    GameOptions gameOptions;
    gameOptions.continueAfterGameOver = o.continueAfterGameOver;
    std::unique_ptr<Rules> rules = makeRules(o.seed, gameOptions);

    SteadyClock clock;
    RecordingObserver recorder(recording);
    ProgressLine progress(io.err, clock, isatty(fileno(io.err)) == 1);
    ObserverList observers;
    if (!o.recordPath.empty()) observers.add(&recorder);
    observers.add(&progress);
    auto stopNow = [&recording]() { return gSignalled != 0 || !recording.error().empty(); };

    MatchReport report;
    report.version = std::string(cli::projectVersion());
    report.seed = o.seed;
    report.pacing = o.pacing;
    report.fps = o.fps;
    report.frameLimit = o.frames;
    report.latencyFrames = o.latencyFrames;
    int status = kExitOk;
    std::string transportError;
    std::optional<PlayerExit> earlyExit;

    if (o.baseline) {
        SimNetwork net({o.bindAddress, kServerPort});
        net.keepLog(false);
        BaselinePlayer baseline;
        baseline.join(net, kBaselineEndpoint);
        RealTimePace paced(net, net, clock);
        Transport& network = o.pacing == Pacing::RealTime ? static_cast<Transport&>(paced) : net;
        StoppableTransport transport(network, stopNow);
        report.program = "baseline";
        const Nanos start = clock.now();
        report.result = Match(matchOptions, *rules, transport, net, &observers).run();
        report.wallSeconds = static_cast<double>(elapsedSince(clock, start)) / kNanosPerSecond;
        report.result.client.reset();
    } else {
        // A player of the server's own may use any free loopback address; an address the
        // user named must be that one.
        UdpTransport udp(clock);
        const bool pick = !o.bindGiven && !o.runPlayer.empty();
        uint32_t address = o.bindAddress;
        bool open = udp.open(address, error);
        for (int i = 1; !open && pick && udp.addressInUse() && i < kLoopbackTries; ++i) {
            address = loopbackCandidate(i);
            open = udp.open(address, error);
        }
        if (!open) return fail(error);
        if (signalFd >= 0) udp.watch(signalFd);
        report.server = formatEndpoint({address, kServerPort});
        if (o.runPlayer.empty()) say("waiting for a player at " + report.server);
        PlayerProcess player;
        if (!o.runPlayer.empty()) {
            const std::string playerAddress = address == 0 ? "127.0.0.1" : dottedAddress(address);
            report.playerCommand = o.playerCommand(playerAddress);
            if (!player.start(report.playerCommand, error)) return fail(error);
            // Only the player started here may be the client: the socket its first keys
            // datagram comes from must be one its process group holds.
            matchOptions.acceptClient = [&player](const Endpoint& from) {
                return socketHeldByGroup(from, player.pid());
            };
            udp.watch(player.exitFd());
            report.program = o.runPlayer;
        }
        StoppableTransport transport(udp, stopNow);
        const Nanos start = clock.now();
        report.result = Match(matchOptions, *rules, transport, clock, &observers).run();
        report.wallSeconds = static_cast<double>(elapsedSince(clock, start)) / kNanosPerSecond;
        transportError = udp.error();
        if (report.result.end == EndReason::Interrupted) earlyExit = player.poll();
        report.playerStopped = player.stop();
    }
    progress.finish();

    // Why the match ended early, for the error line and the exit status.
    if (report.result.end == EndReason::Interrupted) {
        if (!transportError.empty()) {
            say(transportError);
            status = kExitError;
        } else if (!recording.error().empty()) {
            status = kExitError;  // said with the recording below
        } else if (gSignalled != 0) {
            say("interrupted by " + signalName(gSignalled));
            status = kExitInterrupted;
        } else if (earlyExit) {
            report.result.end = EndReason::PlayerExited;
            report.playerExit = *earlyExit;
            report.playerStopped.reset();
            say("the player exited after " + std::to_string(report.result.framesPlayed) +
                " frames");
            status = kExitPlayerExited;
        }
    } else if (report.result.end == EndReason::PlayerSilent) {
        say(report.result.error + "; match aborted");
        status = kExitError;
    }

    // Outputs: each complete one is put in place; one that failed is dropped and said.
    if (!o.recordPath.empty()) {
        const bool endedByIt = !recording.error().empty();
        recording.end(report.result.framesPlayed, report.result.end);
        if (!recording.finish(error) || !recordOut.commit(error)) {
            say(error + (endedByIt ? "; match ended after " +
                                         std::to_string(report.result.framesPlayed) + " frames"
                                   : ""));
            recordOut.discard();
            status = kExitError;
        }
    }
    std::string reason;
    if (!putText(reportOut, formatReport(report), reason)) {
        say(std::string("cannot write the report to ") +
            (reportOut == io.err ? "standard error" : "standard output") + ": " + reason);
        status = kExitError;
    }
    // felsbot has no end of its own: one started by hand goes on waiting for frames.
    if (!o.baseline && o.runPlayer.empty() && report.result.client)
        say("the player at " + formatEndpoint(*report.result.client) +
            " was started by hand and keeps waiting for frames until it is stopped (Ctrl-C where "
            "it runs; with --run-player PROGRAM felsserver starts and stops it)");
    if (!o.jsonPath.empty()) {
        std::FILE* f = jsonOut.stream();
        if (f != nullptr) std::fputs(formatReportJson(report).c_str(), f);
        if (f == nullptr) error = "cannot write " + o.jsonPath + ": " + std::strerror(errno);
        if (f == nullptr || !jsonOut.commit(error)) {
            say(error);
            jsonOut.discard();
            status = kExitError;
        }
    }
    return status;
}

}  // namespace fels
