#include "server/net/server_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <vector>

#include "server/net/baseline.h"
#include "server/net/observers.h"
#include "server/net/options.h"
#include "server/net/player_process.h"
#include "server/net/report.h"
#include "server/net/sim_network.h"
#include "server/net/udp_transport.h"
#include "server/record/recording.h"

namespace fels {

namespace {

// The baseline's address on the in-process network; it never reaches a socket.
constexpr Endpoint kBaselineEndpoint{0x7f000001, 1};

volatile std::sig_atomic_t gSignalled = 0;
int gSignalPipeWrite = -1;

extern "C" void onStopSignal(int) {
    gSignalled = 1;
    const char byte = 1;
    if (gSignalPipeWrite >= 0) {
        [[maybe_unused]] ssize_t n = write(gSignalPipeWrite, &byte, 1);
    }
}

// A pipe that becomes readable on SIGINT or SIGTERM, so that a waiting match wakes up.
// A second signal acts as usual (SA_RESETHAND).
int installStopSignals() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    gSignalPipeWrite = fds[1];
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return fds[0];
}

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

}  // namespace

int runServer(std::span<const std::string> args, const RulesFactory& makeRules,
              const ServerIo& io) {
    auto fail = [&](const std::string& message, int status) {
        std::fprintf(io.err, "felsserver: %s\n", message.c_str());
        return status;
    };

    ServerOptions o;
    std::string error;
    if (!parseOptions(args, o, error)) return fail(error, kExitUsage);
    if (o.help) {
        std::fputs(usageText().c_str(), io.out);
        return kExitOk;
    }
    const MatchOptions matchOptions = o.matchOptions();

    // Every file is opened before the match, so that a bad path costs no match; if the match
    // then cannot start, they are removed again rather than left empty.
    struct Unstarted {
        std::vector<std::string> paths;
        bool started = false;
        ~Unstarted() {
            if (!started)
                for (const auto& p : paths) std::remove(p.c_str());
        }
    } created;
    RecordingWriter recording;
    if (!o.recordPath.empty()) {
        if (!recording.open(o.recordPath, error)) return fail(error, kExitError);
        created.paths.push_back(o.recordPath);
    }
    std::FILE* json = nullptr;
    if (!o.jsonPath.empty()) {
        json = std::fopen(o.jsonPath.c_str(), "we");
        if (json == nullptr)
            return fail("cannot write " + o.jsonPath + ": " + std::strerror(errno), kExitError);
        created.paths.push_back(o.jsonPath);
    }
    struct Closer {
        std::FILE* f;
        ~Closer() {
            if (f) std::fclose(f);
        }
    } jsonCloser{json};
    recording.header(headerFor(o, matchOptions));

    GameOptions gameOptions;
    gameOptions.continueAfterGameOver = o.continueAfterGameOver;
    std::unique_ptr<Rules> rules = makeRules(o.seed, gameOptions);

    SteadyClock clock;
    RecordingObserver recorder(recording);
    ProgressLine progress(io.err, clock, isatty(fileno(io.err)) == 1);
    ObserverList observers;
    if (!o.recordPath.empty()) observers.add(&recorder);
    observers.add(&progress);

    MatchReport report;
    report.seed = o.seed;
    report.pacing = o.pacing;
    report.fps = o.fps;
    report.frameLimit = o.frames;
    report.latencyFrames = o.latencyFrames;
    int status = kExitOk;

    if (o.baseline) {
        SimNetwork net({o.bindAddress, kServerPort});
        net.keepLog(false);
        BaselinePlayer baseline;
        baseline.join(net, kBaselineEndpoint);
        report.program = "baseline";
        created.started = true;
        report.result = Match(matchOptions, *rules, net, net, &observers).run();
        report.result.client.reset();
    } else {
        // Signals first: once the port is bound, a stop signal ends the match with a report.
        const int signalFd = io.handleSignals ? installStopSignals() : -1;
        UdpTransport udp(clock);
        if (!udp.open(o.bindAddress, error)) return fail(error, kExitError);
        if (signalFd >= 0) udp.watch(signalFd);
        PlayerProcess player;
        if (!o.runPlayer.empty()) {
            const std::string address = o.bindAddress == 0 ? "127.0.0.1" : o.bindText;
            if (!player.start(o.runPlayer, address, error)) return fail(error, kExitError);
            udp.watch(player.exitFd());
            report.program = o.runPlayer;
        }
        created.started = true;
        report.result = Match(matchOptions, *rules, udp, clock, &observers).run();
        if (report.result.end == EndReason::Interrupted) {
            if (!udp.error().empty()) {
                fail(udp.error(), kExitError);
                status = kExitError;
            } else if (gSignalled) {
                fail("interrupted by a signal", kExitInterrupted);
                status = kExitInterrupted;
            } else if (auto e = player.poll()) {
                report.result.end = EndReason::PlayerExited;
                report.playerExit = *e;
                fail("the player exited after " + std::to_string(report.result.framesPlayed) +
                         " frames",
                     kExitPlayerExited);
                status = kExitPlayerExited;
            }
        }
        player.stop();
    }
    progress.finish();

    if (report.result.end == EndReason::PlayerSilent) {
        fail(report.result.error + "; match aborted", kExitError);
        status = kExitError;
    }
    recording.end(report.result.framesPlayed, report.result.end);
    if (!recording.finish(error)) {
        fail(error, kExitError);
        status = kExitError;
    }
    std::fputs(formatReport(report).c_str(), io.out);
    std::fflush(io.out);
    if (json != nullptr) {
        const std::string text = formatReportJson(report);
        const bool written = std::fwrite(text.data(), 1, text.size(), json) == text.size();
        jsonCloser.f = nullptr;
        if (std::fclose(json) != 0 || !written) {
            fail("cannot write " + o.jsonPath, kExitError);
            status = kExitError;
        }
    }
    return status;
}

}  // namespace fels
