// Whole matches in process (felsarena's way) beside the same seeds over UDP lockstep
// (felsserver --run-player felsbot over loopback), in one run, and how the in-process runner
// scales with cores. `make bench-arena` runs it. Four parts:
//   1. One match (--seed): in process through server/net's Match, the same match stepped by a
//      bare loop (game, frame datagram, frame step; same score), and over UDP: the times faster.
//   2. Scaling: the same seed range (--seeds) at 1 job and at --jobs. Seeds differ in cost, so
//      only the same seeds at both counts say what the extra cores give. The speedup is wall at
//      1 job over wall at N jobs; its share of N is the share of linear scaling. It splits into
//      CPU per match (up when the cores slow each other down) and cores busy (down when the
//      last matches of the run leave cores idle, or the runner makes workers wait).
//   3. The machine alone: the same range as N processes of 1 job each on disjoint chunks of it.
//      No memory or lock is shared between them, so their CPU per match is what N busy cores
//      cost on this machine, whatever the runner does.
//   4. The range over UDP lockstep at N jobs, against the in-process run of 2.
// Every row says how many cores other processes kept busy meanwhile: figures are worth comparing
// only from runs where that stays near 0.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// One match is short enough for other work on the machine to show in any single run: the best
// of this many runs counts.
constexpr int kSingleRepeats = 20;
constexpr int kSingleUdpRepeats = 3;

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

// CPU seconds the whole machine has spent busy so far, from /proc/stat (0 when unreadable).
double machineBusySeconds() {
    std::FILE* f = std::fopen("/proc/stat", "re");
    if (f == nullptr) return 0;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, soft = 0,
                       steal = 0;
    const int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice,
                                &system, &idle, &iowait, &irq, &soft, &steal);
    std::fclose(f);
    if (got != 8) return 0;
    (void)idle;
    (void)iowait;
    return static_cast<double>(user + nice + system + irq + soft + steal) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Timed {
    double wall = 0, cpu = 0;  // seconds
    double others = 0;         // cores that other processes kept busy meanwhile, on average
    uint64_t matches = 0, frames = 0;
    int64_t scoreSum = 0;

    double cpuPerMatch() const { return cpu / static_cast<double>(matches); }
    void add(const Timed& o) {
        matches += o.matches;
        frames += o.frames;
        scoreSum += o.scoreSum;
    }
};

template <class F>
Timed timed(F&& f) {
    const double cpu0 = cpuSeconds(), busy0 = machineBusySeconds();
    const auto t0 = Clock::now();
    Timed t = f();
    t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu = cpuSeconds() - cpu0;
    t.others = std::max(0.0, (machineBusySeconds() - busy0 - t.cpu) / t.wall);
    return t;
}

void row(const std::string& what, const Timed& t) {
    std::printf(
        "%-40s %9llu frames %8.3f s wall %8.2f s CPU %7.1f ms CPU/match %10.0f frames/s"
        "  others %4.1f cores  score sum %lld\n",
        what.c_str(), static_cast<unsigned long long>(t.frames), t.wall, t.cpu,
        t.cpuPerMatch() * 1e3, static_cast<double>(t.frames) / t.wall, t.others,
        static_cast<long long>(t.scoreSum));
}

// The match without server/net: the game's frame, the datagram, one frame step, the keys.
Timed bareLoop(uint64_t seed, uint32_t frames) {
    Timed t;
    t.matches = 1;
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

Timed udp(const arena::SeedRange& seeds, uint32_t frames, int jobs) {
    fels::matches::MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = FELSBOT_PATH;
    plan.parallel = jobs;
    plan.firstOctet = 101;
    std::vector<std::vector<std::string>> args;
    for (uint64_t s = seeds.first; s <= seeds.last; ++s)
        args.push_back({"--seed", std::to_string(s), "--frames", std::to_string(frames)});
    Timed t;
    for (const auto& o : fels::matches::runMatches(plan, args)) {
        if (o.exitStatus != 0) std::fprintf(stderr, "%s\n", o.summary().c_str());
        ++t.matches;
        t.frames += static_cast<uint64_t>(o.number("frames_played"));
        t.scoreSum += o.number("score");
    }
    return t;
}

// The range in process on `jobs` threads of this process.
Timed inProcess(const arena::SeedRange& seeds, const arena::Conditions& c, int jobs) {
    arena::RunOptions o;
    o.seeds = seeds;
    o.conditions = c;
    o.jobs = jobs;
    Timed t;
    for (const auto& l : arena::playSeeds(o, [](const arena::MatchLine&) {})) {
        ++t.matches;
        t.frames += l.framesPlayed;
        t.scoreSum += l.score;
    }
    return t;
}

// The range in process as `processes` child processes of 1 job each, on disjoint chunks of
// consecutive seeds (sizes differing by at most one). Each child writes its figures into a pipe.
// Called with no other thread running, so the children may go on without exec.
Timed inProcesses(const arena::SeedRange& seeds, const arena::Conditions& c, int processes) {
    const uint64_t total = seeds.count();
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(processes), total);
    std::vector<std::pair<pid_t, int>> children;  // pid, read end of its pipe
    std::fflush(nullptr);
    for (uint64_t k = 0; k < n; ++k) {
        const arena::SeedRange chunk{seeds.first + total * k / n,
                                     seeds.first + total * (k + 1) / n - 1};
        int fds[2];
        if (pipe(fds) != 0) {
            std::perror("arena_speed: pipe");
            std::exit(1);
        }
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("arena_speed: fork");
            std::exit(1);
        }
        if (pid == 0) {
            close(fds[0]);
            const Timed t = inProcess(chunk, c, 1);
            const bool whole = write(fds[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
            _exit(whole ? 0 : 1);
        }
        close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    Timed sum;
    for (const auto& [pid, fd] : children) {
        Timed t;
        const bool whole = read(fd, &t, sizeof t) == static_cast<ssize_t>(sizeof t);
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "arena_speed: a child process of 1 job failed\n");
            std::exit(1);
        }
        sum.add(t);
    }
    return sum;
}

// One match of `seed` in process, bare and over UDP, the best run of each.
void singleMatch(uint64_t seed, const arena::Conditions& c, bool withUdp) {
    std::printf("One match, the best of %d runs (UDP: of %d):\n", kSingleRepeats,
                kSingleUdpRepeats);
    Timed best[3];
    for (int r = 0; r < kSingleRepeats; ++r) {
        const Timed a = timed([&] {
            const arena::Played pl = arena::playMatch(seed, c);
            Timed t;
            t.matches = 1;
            t.frames = pl.result.framesPlayed;
            t.scoreSum = pl.result.stats.score;
            return t;
        });
        const Timed b = timed([&] { return bareLoop(seed, c.frames); });
        if (r == 0 || a.wall < best[0].wall) best[0] = a;
        if (r == 0 || b.wall < best[1].wall) best[1] = b;
    }
    const std::string label = "seed " + std::to_string(seed);
    row(label + ", in process (Match)", best[0]);
    row(label + ", in process (bare loop)", best[1]);
    std::printf("%-40s %.1f ns per frame\n", "cost of server/net's Match in process",
                (best[0].wall - best[1].wall) * 1e9 / static_cast<double>(best[0].frames));
    if (!withUdp) return;
    for (int r = 0; r < kSingleUdpRepeats; ++r) {
        const Timed u = timed([&] { return udp({seed, seed}, c.frames, 1); });
        if (r == 0 || u.wall < best[2].wall) best[2] = u;
    }
    row(label + ", UDP lockstep over loopback", best[2]);
    std::printf("%-40s %.1f times (wall)\n", ("in process faster, " + label).c_str(),
                best[2].wall / best[0].wall);
}

// The two runs of 2 and the run of 3, and what they say about scaling.
void scaling(const std::string& range, const Timed& one, const Timed& many, const Timed* apart,
             int jobs) {
    const double n = jobs;
    const double speedup = one.wall / many.wall;
    std::printf("%-40s %.2f times at %d jobs: %.3f of linear\n", "speedup (wall, same seeds)",
                speedup, jobs, speedup / n);
    std::printf("%-40s %.3f of 1 job's (%d threads)\n", "  CPU per match",
                many.cpuPerMatch() / one.cpuPerMatch(), jobs);
    std::printf("%-40s %.3f of %d (CPU / wall / jobs)\n", "  cores busy", many.cpu / many.wall / n,
                jobs);
    std::printf("%-40s %.3f (1 job: CPU / wall)\n", "  the 1-job run on its core",
                one.cpu / one.wall);
    if (apart != nullptr) {
        std::printf("%-40s %.3f of 1 job's (%d processes: the machine alone)\n", "  CPU per match",
                    apart->cpuPerMatch() / one.cpuPerMatch(), jobs);
        std::printf("%-40s %.3f of %d\n", "  cores busy (processes)", apart->cpu / apart->wall / n,
                    jobs);
    }
    if (one.scoreSum != many.scoreSum || (apart != nullptr && apart->scoreSum != one.scoreSum))
        std::printf("seeds %s: the score sums differ between runs\n", range.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1;
    std::string range = "1-1000";
    int64_t jobs = arena::availableCores();
    uint64_t frames = fels::kDefaultMatchFrames;
    bool noUdp = false, noProcesses = false;
    cli::Parser p(
        "arena_speed", "[options]",
        "Frames per second of matches in process beside UDP lockstep, and the in-process\n"
        "runner's scaling. It plays: one match (--seed) in process, by a bare loop and over UDP;\n"
        "the same seeds (--seeds) at 1 job and at --jobs jobs, for the speedup against linear;\n"
        "those seeds as --jobs processes of 1 job each (what that many busy cores cost the\n"
        "machine); and those seeds over UDP lockstep at --jobs. About two minutes on a quiet\n"
        "15-core machine.");
    p.unsignedInteger("seed", "N", "the seed of the single match (default 1)", 0, UINT64_MAX, seed)
        .text("seeds", "RANGE", "the seeds of the scaling and UDP runs (default 1-1000)", range)
        .unsignedInteger("frames", "N", "frames per match (default 18000)", 1, UINT32_MAX, frames)
        .integer("jobs", "N", "matches at once (default: every core)", 1, 4096, jobs)
        .flag("no-udp", 0, "leave out the UDP matches", noUdp)
        .flag("no-processes", 0, "leave out the run as separate processes", noProcesses);
    if (const auto done = cli::exitStatus(p.parse(argc, argv))) return *done;
    arena::SeedRange seeds;
    std::string error;
    if (!arena::parseSeedRange(range, seeds, error)) {
        std::fprintf(stderr, "arena_speed: %s\n", error.c_str());
        return cli::kExitUsage;
    }
    arena::Conditions c;
    c.frames = static_cast<uint32_t>(frames);
    const int n = static_cast<int>(jobs);
    std::printf("load average before: %s\n", loadAverage().c_str());
    singleMatch(seed, c, !noUdp);

    std::printf("The same seeds at 1 job and at %d:\n", n);
    const std::string label = "seeds " + range + ", ";
    const Timed one = timed([&] { return inProcess(seeds, c, 1); });
    row(label + "1 job", one);
    const Timed many = timed([&] { return inProcess(seeds, c, n); });
    row(label + std::to_string(n) + " jobs", many);
    Timed apart;
    if (!noProcesses) {
        apart = timed([&] { return inProcesses(seeds, c, n); });
        row(label + std::to_string(n) + " processes", apart);
    }
    scaling(range, one, many, noProcesses ? nullptr : &apart, n);

    if (!noUdp) {
        const Timed u = timed([&] { return udp(seeds, c.frames, n); });
        row(label + std::to_string(n) + " jobs, UDP lockstep", u);
        std::printf("%-40s %.1f times (wall), %.1f times (CPU)\n", "in process faster, range",
                    u.wall / many.wall, u.cpu / many.cpu);
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}
