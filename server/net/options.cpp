#include "server/net/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "server/net/udp_transport.h"

namespace fels {

namespace {

bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

bool parseReal(const std::string& text, double& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace

MatchOptions ServerOptions::matchOptions() const {
    MatchOptions m;
    m.seed = seed;
    m.frames = frames;
    m.pacing = pacing;
    m.fps = fps;
    m.lateNs = lateMs * kNanosPerMs;
    m.abortNs = abortMs * kNanosPerMs;
    m.clientDeadline = !runPlayer.empty();
    m.faults.dropPpm = probabilityToPpm(drop);
    m.faults.dupPpm = probabilityToPpm(dup);
    m.faults.swapPpm = probabilityToPpm(swap);
    m.faults.keysDelayFrames = keysDelayFrames;
    m.faults.latencyFrames = latencyFrames;
    return m;
}

bool parseOptions(std::span<const std::string> args, ServerOptions& o, std::string& error) {
    bool sawLockstep = false, sawFps = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.rfind("--", 0) != 0) {
            error = "unexpected argument '" + arg + "' (see --help)";
            return false;
        }
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        std::optional<std::string> inlineValue;
        if (eq != std::string::npos) inlineValue = arg.substr(eq + 1);

        // The value of an option that needs one: after '=' or the next argument.
        auto value = [&](std::string& v) {
            if (inlineValue) {
                v = *inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = name + " needs a value (see --help)";
                return false;
            }
            v = args[++i];
            return true;
        };
        auto flag = [&]() {
            if (inlineValue) {
                error = name + " takes no value";
                return false;
            }
            return true;
        };
        auto bad = [&](const std::string& v, const char* what) {
            error = "bad value '" + v + "' for " + name + ": " + what;
            return false;
        };
        std::string v;
        uint64_t u = 0;
        double d = 0;

        if (name == "--help" || name == "-h") {
            if (!flag()) return false;
            o.help = true;
        } else if (name == "--bind") {
            if (!value(v)) return false;
            if (!parseIpv4(v, o.bindAddress)) return bad(v, "expected an IPv4 address");
            o.bindText = v;
        } else if (name == "--seed") {
            if (!value(v)) return false;
            if (!parseUnsigned(v, UINT64_MAX, o.seed)) return bad(v, "expected 0 .. 2^64-1");
        } else if (name == "--frames") {
            if (!value(v)) return false;
            if (!parseUnsigned(v, UINT32_MAX, u) || u == 0)
                return bad(v, "expected a whole number of frames, at least 1");
            o.frames = static_cast<uint32_t>(u);
        } else if (name == "--lockstep") {
            if (!flag()) return false;
            sawLockstep = true;
            o.pacing = Pacing::Lockstep;
        } else if (name == "--fps") {
            // --fps alone is 60; --fps=F or --fps F picks another rate.
            sawFps = true;
            o.pacing = Pacing::RealTime;
            o.fps = kDefaultFps;
            if (inlineValue) {
                v = *inlineValue;
            } else if (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) {
                v = args[++i];
            } else {
                continue;
            }
            if (!parseReal(v, d) || d < 1 || d > kMaxFps)
                return bad(v, "expected frames per second from 1 to 1000");
            o.fps = d;
        } else if (name == "--continue") {
            if (!flag()) return false;
            o.continueAfterGameOver = true;
        } else if (name == "--run-player") {
            if (!value(v)) return false;
            if (v.empty()) return bad(v, "expected a program");
            o.runPlayer = v;
        } else if (name == "--record") {
            if (!value(v)) return false;
            if (v.empty()) return bad(v, "expected a file name");
            o.recordPath = v;
        } else if (name == "--json") {
            if (!value(v)) return false;
            if (v.empty()) return bad(v, "expected a file name");
            o.jsonPath = v;
        } else if (name == "--baseline") {
            if (!flag()) return false;
            o.baseline = true;
        } else if (name == "--drop" || name == "--dup" || name == "--swap") {
            if (!value(v)) return false;
            if (!parseReal(v, d) || d < 0 || d > 1) return bad(v, "expected a probability 0 .. 1");
            (name == "--drop" ? o.drop : name == "--dup" ? o.dup : o.swap) = d;
        } else if (name == "--keys-delay") {
            if (!value(v)) return false;
            if (!parseUnsigned(v, kMaxKeysDelayFrames, u))
                return bad(v, "expected frames from 0 to 3600");
            o.keysDelayFrames = static_cast<uint32_t>(u);
        } else if (name == "--latency") {
            if (!value(v)) return false;
            if (!parseUnsigned(v, kMaxLatencyFrames, u))
                return bad(v, "expected frames from 0 to 30");
            o.latencyFrames = static_cast<uint32_t>(u);
        } else if (name == "--late-ms" || name == "--abort-ms") {
            if (!value(v)) return false;
            if (!parseUnsigned(v, kMaxTimeoutMs, u) || u == 0)
                return bad(v, "expected milliseconds from 1 to 3600000");
            (name == "--late-ms" ? o.lateMs : o.abortMs) = static_cast<int>(u);
        } else {
            error = "unknown option '" + name + "' (see --help)";
            return false;
        }
    }
    if (sawLockstep && sawFps) {
        error = "--lockstep and --fps exclude each other";
        return false;
    }
    if (o.baseline && !o.runPlayer.empty()) {
        error = "--baseline and --run-player exclude each other";
        return false;
    }
    return true;
}

std::string usageText() {
    return R"(Usage: felsserver [options]

Plays one match of the game over UDP port 1979 and prints a report on standard output. The
client is the sender of the first keys datagram; the first frame goes to it at once.

Match:
  --bind ADDR         IPv4 address to listen on (default 127.0.0.1)
  --seed N            seed of the match (default 1); the same seed and keys give the same frames
  --frames N          length of the match in frames (default 18000, five minutes at 60 fps);
                      it also ends at game over
  --continue          after game over a new game starts 120 frames later; the score adds up
  --lockstep          send frame n+1 only when the keys for frame n came (default)
  --fps[=F]           real time instead: frame n leaves at start + n/F (F default 60, 1..1000)
  --late-ms MS        lockstep: an answer later than this is counted late and the previous
                      keys are applied (default 1000)
  --abort-ms MS       no keys datagram for this long aborts the match (default 10000)

Players:
  --run-player PATH   start `PATH ADDR` as a child, play the match with it, then stop it
                      (SIGTERM, SIGKILL after 1 s); its standard output goes to standard error
  --baseline          play with the built-in spin-and-fire player, in process, no sockets:
                      left held every frame, fire pressed every other frame

Faults (drawn from a generator seeded from the match seed, apart from the game's own):
  --drop P            a frame is computed but not sent, with probability P (0..1)
  --dup P             a frame is sent twice
  --swap P            a frame is sent after the next one
  --keys-delay D      keys act D frames late; the echo shows none of it
  --latency D         a slow uplink: keys datagrams reach the game D frames after they arrive
                      (0..30), so keys act D frames late and the echo lags by D

Output:
  --record FILE       write every frame sent and keys datagram received (format: see
                      server/record/README.md)
  --json FILE         write the report as JSON too
  --help              print this text

Exit status: 0 the match was played to its end, 1 an error or a silent player (the match is
aborted), 2 a bad command line, 3 the player exited early, 130 interrupted by a signal.
)";
}

}  // namespace fels
