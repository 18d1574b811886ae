/*
 * Builds the table of felsserver's command line and turns the values it collects into what the
 * match and the player process need. Setters hold references into one ServerOptions and write to
 * it as arguments are read; a refused value returns its message instead. Four functions add the
 * options group by group, and rules then check combinations that no single setter can see. The
 * help takes several defaults from that same ServerOptions while the table is built, so it has to
 * hold its defaults at that moment. matchOptions() and playerCommand() read the filled struct
 * afterwards.
 */
#include "server/net/options.h"

#include <optional>
#include <string_view>

#include "cli/output_file.h"
#include "server/net/udp_transport.h"

namespace fels {

namespace {

constexpr char kSynopsis[] = "[options]";

constexpr char kAbout[] =
    R"(Plays one match of the game over UDP port 1979 and prints a report on standard output. The
client is the sender of the first keys datagram (with --run-player, only if its socket is the
started player's); the first frame goes to it at once.)";

constexpr char kOutputs[] =
    R"(A FILE of - is standard output; the text report then goes to standard error. A file is
written beside its place and renamed into it once complete, so a failed or killed match leaves
the file that was there; a device or a pipe is written straight.)";

constexpr char kExitStatus[] =
    R"(Exit status: 0 the match was played to its end, 1 an error (an output that cannot be
written included) or a silent player (the match is aborted), 2 a bad command line, 3 the player
exited early, 130 ended by SIGINT or SIGTERM.)";

using Problem = std::optional<std::string>;

// A whole number from `min` to `max` into `out`; `what` completes "expected ...".
template <typename T>
cli::Take whole(T& out, uint64_t min, uint64_t max, std::string what) {
    // `out` is captured by reference because the setter runs later, during parsing; the limits and
    // the text are copied, as this call's parameters are gone by then.
    return [&out, min, max, what](std::string_view v) -> Problem {
        const auto n = cli::parseUnsigned(v);
        if (!n || *n < min || *n > max) return "expected " + what;
        // Reached only within the limits, so a refused value leaves `out` as it was. The cast does
        // not check: `max` has to fit T, as UINT32_MAX does for the uint32_t frames.
        out = static_cast<T>(*n);
        return std::nullopt;
    };
}

// `o` with the texts its help's "{default}" and "{range}" stand for.
cli::Option described(cli::Option o, std::string defaultValue, std::string range = "") {
    o.defaultValue = std::move(defaultValue);
    o.range = std::move(range);
    return o;
}

cli::Take path(std::string& out) {
    return [&out](std::string_view v) -> Problem {
        // An empty path already means that no such output was asked for, so it cannot be taken as
        // a value.
        if (v.empty()) return "expected a file name, or - for standard output";
        out = std::string(v);
        return std::nullopt;
    };
}

}  // namespace

cli::Option probabilityOption(std::string longName, std::string help, uint32_t& ppm) {
    cli::Option o{std::move(longName), 0, "P", std::move(help),
                  [&ppm](std::string_view v) -> Problem {
                      const auto p = cli::parseReal(v);
                      if (!p || *p < 0 || *p > 1) return "expected a number from 0 .. 1";
                      // 0.25 becomes 250000 parts per million; 0 and 1 are both allowed.
                      ppm = probabilityToPpm(*p);
                      return std::nullopt;
                  }};
    o.range = "0..1";
    return o;
}

// Converts units and gathers the fault settings; continueAfterGameOver and baseline are not
// carried over, and headerFor() takes them from ServerOptions itself.
MatchOptions ServerOptions::matchOptions() const {
    MatchOptions m;
    m.seed = seed;
    m.frames = frames;
    m.pacing = pacing;
    m.fps = fps;
    // Milliseconds to nanoseconds: 3600000 ms, the longest the option's error text allows, is
    // 3.6e12 ns, more than 32 bits hold.
    m.lateNs = lateMs * kNanosPerMs;
    m.abortNs = abortMs * kNanosPerMs;
    m.clientDeadline = !runPlayer.empty();
    m.faults.dropPpm = dropPpm;
    m.faults.dupPpm = dupPpm;
    m.faults.swapPpm = swapPpm;
    m.faults.keysDelayFrames = keysDelayFrames;
    m.faults.latencyFrames = latencyFrames;
    return m;
}

// Call only with runPlayer set: PlayerProcess::start() takes the first element as the program. For
// the program ./bot with the arguments -v and fast it gives ./bot, -v, fast and then the address.
std::vector<std::string> ServerOptions::playerCommand(const std::string& address) const {
    std::vector<std::string> command = {runPlayer};
    command.insert(command.end(), playerArgs.begin(), playerArgs.end());
    command.push_back(address);
    return command;
}

namespace {

void addMatchOptions(cli::Parser& p, ServerOptions& o) {
    p.section("Match:");
    p.add({"bind", 0, "ADDR",
           "IPv4 address to listen on (default 127.0.0.1; with --run-player\n"
           "and no --bind, the first free loopback address: 127.0.0.1,\n"
           "127.0.0.2, ...)",
           [&o](std::string_view v) -> Problem {
               if (!parseIpv4(std::string(v), o.bindAddress)) return "expected an IPv4 address";
               o.bindText = std::string(v);
               o.bindGiven = true;
               return std::nullopt;
           }});
    p.unsignedInteger(
        "seed", "N",
        "seed of the match (default {default}); the same seed and keys give the same frames", 0,
        UINT64_MAX, o.seed);
    // The default shown is o.frames as it stands now, before parsing. The five minutes at 60 fps,
    // 18000 frames, are fixed words that do not follow it, so change both together.
    p.add(described({"frames", 0, "N",
                     "length of the match in frames (default {default}, five minutes at 60 "
                     "fps);\nit also ends at game over",
                     whole(o.frames, 1, UINT32_MAX, "a whole number of frames, at least 1")},
                    std::to_string(o.frames)));
    p.flag("continue", 0, "after game over a new game starts 120 frames later; the score adds up",
           o.continueAfterGameOver);
    p.add({"lockstep", 0, "", "send frame n+1 only when the keys for frame n came (default)",
           [&o](std::string_view) -> Problem {
               o.pacing = Pacing::Lockstep;
               return std::nullopt;
           }});
    cli::Option fps{
        "fps", 0, "F",
        "real time instead: frame n leaves at start + n/F (F default {default}, {range})",
        [&o](std::string_view v) -> Problem {
            const auto f = cli::parseReal(v);
            if (!f || *f < 1 || *f > kMaxFps) return "expected frames per second from 1 to 1000";
            // The option selects real time as well as the rate. With F = 50, frame 100 leaves 2 s
            // after the start.
            o.pacing = Pacing::RealTime;
            o.fps = *f;
            return std::nullopt;
        }};
    fps.optionalValue = true;
    // One text for the value used when F is left out and for the help's default, so the two agree.
    fps.fallback = fps.defaultValue = cli::numberText(kDefaultFps);
    fps.range = cli::rangeOf(1, static_cast<uint64_t>(kMaxFps));
    p.add(fps);
    p.add(described({"late-ms", 0, "MS",
                     "lockstep: an answer later than this is counted late and the previous\n"
                     "keys are applied (default {default})",
                     whole(o.lateMs, 1, kMaxTimeoutMs, "milliseconds from 1 to 3600000")},
                    std::to_string(o.lateMs)));
    p.add(described(
        {"abort-ms", 0, "MS", "no keys datagram for this long aborts the match (default {default})",
         whole(o.abortMs, 1, kMaxTimeoutMs, "milliseconds from 1 to 3600000")},
        std::to_string(o.abortMs)));
}

void addPlayerOptions(cli::Parser& p, ServerOptions& o) {
    p.section("Players:");
    p.add({"run-player", 0, "PATH",
           "start `PATH [ARG...] ADDR` in a process group of its own, play the\n"
           "match with it, then stop the group (SIGTERM, SIGKILL after 1 s); it\n"
           "also dies with felsserver; its standard output goes to standard error",
           [&o](std::string_view v) -> Problem {
               // matchOptions() and the rules read an empty runPlayer as no player to start.
               if (v.empty()) return "expected a program";
               o.runPlayer = std::string(v);
               return std::nullopt;
           }});
    p.texts("player-arg", "ARG", "one more argument for the player, before ADDR; repeatable",
            o.playerArgs);
    p.flag("baseline", 0,
           "play with the built-in spin-and-fire player, in process, no sockets:\n"
           "left held every frame, fire pressed every other frame",
           o.baseline);
}

void addFaultOptions(cli::Parser& p, ServerOptions& o) {
    p.section("Faults (drawn from a generator seeded from the match seed, apart from the game's):");
    p.add(probabilityOption(
        "drop", "a frame is computed but not sent, with probability P ({range})", o.dropPpm));
    p.add(probabilityOption("dup", "a frame is sent twice", o.dupPpm));
    p.add(probabilityOption("swap", "a frame is sent after the next one", o.swapPpm));
    p.add({"keys-delay", 0, "D", "keys act D frames late; the echo shows none of it",
           whole(o.keysDelayFrames, 0, kMaxKeysDelayOptionFrames, "frames from 0 to 3600")});
    // Counted in frames, so its length in time follows the pace: 3 frames at 60 fps are 50 ms.
    p.add({"latency", 0, "D",
           "a slow uplink: keys datagrams reach the game D frames after they\n"
           "arrive, so keys act D frames late and the echo lags by D",
           whole(o.latencyFrames, 0, kMaxLatencyFrames, "frames from 0 to 30")});
}

void addOutputOptions(cli::Parser& p, ServerOptions& o) {
    p.section("Output:");
    p.add({"record", 0, "FILE",
           "write every frame sent and keys datagram received (format: see\n"
           "format/README.md)",
           path(o.recordPath)});
    p.add({"json", 0, "FILE", "write the report as JSON too", path(o.jsonPath)});
    p.epilog(std::string(kOutputs) + "\n\n" + kExitStatus);
}

}  // namespace

// The setters and rules keep references to `o` and, in one rule, `this`; a copied object would
// have a rule that still asks the first one's parser.
ServerCommandLine::ServerCommandLine(ServerOptions& o) : parser_("felsserver", kSynopsis, kAbout) {
    cli::Parser& p = parser_;
    addMatchOptions(p, o);
    addPlayerOptions(p, o);
    addFaultOptions(p, o);
    addOutputOptions(p, o);
    // Asks which options were given, since o.pacing cannot tell: it holds only the last one set,
    // and Lockstep is also its default.
    p.rule([this]() -> Problem {
        if (parser_.given("lockstep") && parser_.given("fps"))
            return "--lockstep and --fps exclude each other";
        return std::nullopt;
    });
    p.rule([&o]() -> Problem {
        if (o.baseline && !o.runPlayer.empty())
            return "--baseline and --run-player exclude each other";
        if (!o.playerArgs.empty() && o.runPlayer.empty()) return "--player-arg needs --run-player";
        return std::nullopt;
    });
    // Each output file is renamed into its place when complete, so with one shared place the later
    // would replace the earlier.
    p.rule([&o]() -> Problem {
        if (!o.recordPath.empty() && !o.jsonPath.empty() &&
            cli::sameOutput(o.recordPath, o.jsonPath))
            return "--record and --json name the same file (" + o.jsonPath + ")";
        return std::nullopt;
    });
}

cli::Outcome ServerCommandLine::parse(std::span<const std::string> args, std::FILE* out,
                                      std::FILE* err) {
    return parser_.parse(args, out, err);
}

}  // namespace fels
