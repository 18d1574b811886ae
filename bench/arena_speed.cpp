// Frames per second of whole matches in process (felsarena's way) beside the same seeds over
// UDP lockstep (felsserver --run-player felsbot over loopback), in one run: one match alone,
// then a seed range on all cores. Also the cost of server/net's Match in process: the same
// match stepped by a bare loop (game, frame datagram, frame step) that must give the same
// score. `make bench-arena` runs it.
// Usage: arena_speed [--seed N] [--seeds FIRST-LAST] [--jobs N] [--no-udp]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arena/in_process.h"
#include "arena/runner.h"
#include "cli/options.h"
#include "server/game/game.h"
#include "server/net/datagram.h"
#include "tests/matches/match_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds of this process and of its reaped children so far.
double cpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// The machine's load over the last 1, 5 and 15 minutes, as /proc/loadavg has it.
std::string loadAverage() {
    char text[128] = {};
    std::FILE* f = std::fopen("/proc/loadavg", "re");
    if (f == nullptr) return "?";
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::string s(text, n);
    size_t cut = 0;
    for (int field = 0; field < 3 && cut != std::string::npos; ++field) cut = s.find(' ', cut + 1);
    return s.substr(0, cut);
}

struct Timed {
    double wall = 0, cpu = 0;
    uint64_t frames = 0;
    int64_t scoreSum = 0;
};

template <class F>
Timed timed(F&& f) {
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    Timed t = f();
    t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu = cpuSeconds() - cpu0;
    return t;
}

void row(const char* what, const Timed& t) {
    std::printf("%-44s %9llu frames %8.3f s wall %8.2f s CPU %12.0f frames/s  score sum %lld\n",
                what, static_cast<unsigned long long>(t.frames), t.wall, t.cpu,
                static_cast<double>(t.frames) / t.wall, static_cast<long long>(t.scoreSum));
}

// The match without server/net: the game's frame, the datagram, one frame step, the keys.
Timed bareLoop(uint64_t seed, uint32_t frames) {
    Timed t;
    fels::Game game(seed, {});
    auto ai = std::make_unique<AIControl>();
    FrameStep step(*ai);
    fels::DisplayList list{};
    fels::FrameBytes bytes{};
    FramePacket frame;
    uint8_t ping = step.nextKeys().ping;  // the greeting; its echo is in frame 0
    for (uint32_t n = 0;; ++n) {
        game.writeDisplayList(list);
        fels::buildFrame(list, n, ping, bytes);
        std::memcpy(&frame, bytes.data(), sizeof frame);
        ++t.frames;
        if (n + 1 >= frames || game.over()) break;
        step.receive(frame);
        const KeysPacket& k = step.nextKeys();
        ping = k.ping;
        game.step(k.keys);
    }
    t.scoreSum = game.stats().score;
    return t;
}

Timed udp(const std::vector<uint64_t>& seeds, uint32_t frames, int jobs) {
    fels::matches::MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = FELSBOT_PATH;
    plan.parallel = jobs;
    plan.firstOctet = 101;
    std::vector<std::vector<std::string>> args;
    for (uint64_t s : seeds)
        args.push_back({"--seed", std::to_string(s), "--frames", std::to_string(frames)});
    Timed t;
    for (const auto& o : fels::matches::runMatches(plan, args)) {
        if (o.exitStatus != 0) std::fprintf(stderr, "%s\n", o.summary().c_str());
        t.frames += static_cast<uint64_t>(o.number("frames_played"));
        t.scoreSum += o.number("score");
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1;
    std::string range = "1-1000";
    int64_t jobs = arena::availableCores();
    uint64_t frames = fels::kDefaultMatchFrames;
    bool noUdp = false;
    cli::Parser p("arena_speed", "[options]",
                  "Frames per second in process beside UDP lockstep, on the same seeds.");
    p.unsignedInteger("seed", "N", "the seed of the single match (default 1)", 0, UINT64_MAX, seed)
        .text("seeds", "RANGE", "the seeds played on all cores (default 1-1000)", range)
        .unsignedInteger("frames", "N", "frames per match (default 18000)", 1, UINT32_MAX, frames)
        .integer("jobs", "N", "matches at once (default: every core)", 1, 4096, jobs)
        .flag("no-udp", 0, "leave out the UDP matches", noUdp);
    if (const auto done = cli::exitStatus(p.parse(argc, argv))) return *done;
    arena::SeedRange seeds;
    std::string error;
    if (!arena::parseSeedRange(range, seeds, error)) {
        std::fprintf(stderr, "arena_speed: %s\n", error.c_str());
        return cli::kExitUsage;
    }
    arena::Conditions c;
    c.frames = static_cast<uint32_t>(frames);
    std::printf("load average before: %s\n", loadAverage().c_str());

    // One match, many times, the best run of each kind: a match in process is short enough for
    // other work on the machine to show in any single run.
    const int kRepeats = 20;
    Timed best[3];
    for (int r = 0; r < kRepeats; ++r) {
        const Timed a = timed([&] {
            const arena::Played pl = arena::playMatch(seed, c);
            return Timed{0, 0, pl.result.framesPlayed, pl.result.stats.score};
        });
        const Timed b = timed([&] { return bareLoop(seed, c.frames); });
        if (r == 0 || a.wall < best[0].wall) best[0] = a;
        if (r == 0 || b.wall < best[1].wall) best[1] = b;
    }
    row(("seed " + std::to_string(seed) + ", in process (Match)").c_str(), best[0]);
    row(("seed " + std::to_string(seed) + ", in process (bare loop)").c_str(), best[1]);
    std::printf("%-44s %.1f ns per frame\n", "cost of server/net's Match in process",
                (best[0].wall - best[1].wall) * 1e9 / static_cast<double>(best[0].frames));
    if (!noUdp) {
        for (int r = 0; r < 3; ++r) {
            const Timed u = timed([&] { return udp({seed}, c.frames, 1); });
            if (r == 0 || u.wall < best[2].wall) best[2] = u;
        }
        row(("seed " + std::to_string(seed) + ", UDP lockstep over loopback").c_str(), best[2]);
        std::printf("%-44s %.1f times\n", "in process faster by", best[2].wall / best[0].wall);
    }

    arena::RunOptions o;
    o.seeds = seeds;
    o.conditions = c;
    o.jobs = static_cast<int>(jobs);
    const Timed many = timed([&] {
        Timed t;
        for (const auto& l : arena::playSeeds(o, [](const arena::MatchLine&) {})) {
            t.frames += l.framesPlayed;
            t.scoreSum += l.score;
        }
        return t;
    });
    const std::string label = "seeds " + range + ", " + std::to_string(jobs) + " jobs";
    row((label + ", in process").c_str(), many);
    if (!noUdp) {
        std::vector<uint64_t> list;
        for (uint64_t s = seeds.first; s <= seeds.last; ++s) list.push_back(s);
        const Timed u = timed([&] { return udp(list, c.frames, static_cast<int>(jobs)); });
        row((label + ", UDP lockstep").c_str(), u);
        std::printf("%-44s %.1f times (wall), %.1f times (CPU)\n", "in process faster by",
                    u.wall / many.wall, u.cpu / many.cpu);
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}
