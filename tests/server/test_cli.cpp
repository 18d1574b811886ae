// felsserver as a whole process: its command line, its errors, --run-player with a stand-in
// player, recordings that replay byte for byte, stop signals, outputs that are files, pipes or
// standard output, and the end of the player however the server ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "format/recording.h"
#include "server/game_adapter.h"
#include "server/net/observers.h"
#include "tests/server/free_address.h"
#include "tests/server/process_gone.h"
#include "tests/server/test_support.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace fels::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    bool exited = false;
    int status = -1;  // exit status, or the signal
    std::string out, err;
};

int lineCount(const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// One line from a pipe, read as it comes (the writer's own event, no waiting by the clock);
// empty at the end of the pipe.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

// The pid in a fake player's "fake_player pid N" line of `text`; -1 if there is none.
pid_t fakePid(const std::string& text) {
    const std::string key = "fake_player pid ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size()));
}

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) close(write);
        write = -1;
    }
};

nlohmann::json parseJson(const std::string& text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << text;
        return {};
    }
}

// Where a felsserver's standard output and error go: the files "out" and "err" unless
// another path or a descriptor (a pipe's end) is given.
struct Streams {
    std::string outPath;
    int outFd = -1;
    int errFd = -1;
    static Streams errTo(int fd) {
        Streams s;
        s.errFd = fd;
        return s;
    }
    static Streams outTo(int fd) {
        Streams s;
        s.outFd = fd;
        return s;
    }
    static Streams outToPath(std::string path) {
        Streams s;
        s.outPath = std::move(path);
        return s;
    }
};

class Cli : public ScratchDirTest {
  protected:
    // Starts felsserver with `args` and the extra environment `env` (NAME=VALUE).
    pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const Streams& streams = {}) {
        std::vector<std::string> argStore = {FELSSERVER_PATH};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore(env);
        for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (streams.outFd >= 0)
            posix_spawn_file_actions_adddup2(&fa, streams.outFd, 1);
        else
            posix_spawn_file_actions_addopen(
                &fa, 1, streams.outPath.empty() ? file("out").c_str() : streams.outPath.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (streams.errFd >= 0)
            posix_spawn_file_actions_adddup2(&fa, streams.errFd, 2);
        else
            posix_spawn_file_actions_addopen(&fa, 2, file("err").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, FELSSERVER_PATH, &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    // Waits for it, for at most a minute; a server still running then is killed.
    Outcome finish(pid_t pid) {
        Outcome o;
        int status = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > giveUp) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "felsserver did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        o.exited = WIFEXITED(status);
        o.status = o.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        o.out = readFile(file("out"));
        o.err = readFile(file("err"));
        return o;
    }

    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const Streams& streams = {}) {
        return finish(start(args, env, streams));
    }

    // Runs felsserver with `--bind` on a free address for `octet`, trying the next one when
    // another build's tests took it first.
    Outcome runBound(int octet, std::vector<std::string> args,
                     const std::vector<std::string>& env = {}, const Streams& streams = {}) {
        Outcome o;
        for (int net = 0; net < kAddressNets; ++net) {
            const uint32_t address = freeServerAddress(octet, net);
            if (address == 0) break;
            net = netOf(address);
            std::vector<std::string> bound = {"--bind", dotted(address)};
            bound.insert(bound.end(), args.begin(), args.end());
            o = run(bound, env, streams);
            if (!(o.status == 1 && o.err.find("address in use") != std::string::npos)) return o;
        }
        ADD_FAILURE() << "no free loopback address for octet " << octet;
        return o;
    }
};

TEST_F(Cli, HelpPrintsTheUsage) {
    const Outcome o = run({"--help"});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("Usage: felsserver", 0), 0u);
    for (const char* option :
         {"--bind", "--seed", "--frames", "--lockstep", "--fps", "--continue", "--run-player",
          "--record", "--json", "--baseline", "--drop", "--dup", "--swap", "--keys-delay",
          "--late-ms", "--abort-ms", "--player-arg", "--view", "--version"})
        EXPECT_NE(o.out.find(option), std::string::npos) << option;
    EXPECT_EQ(o.err, "");
    // The viewer's option is one of the table's, before the exit statuses.
    EXPECT_LT(o.out.find("\nViewer:\n"), o.out.find("\nExit status:"));
    const Outcome h = run({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, o.out);
    const Outcome v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("felsserver ", 0), 0u) << v.out;
    EXPECT_EQ(lineCount(v.out), 1);
}

TEST_F(Cli, BadCommandLinesGiveOneLineAndStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--frobnicate"},    {"-x"},
        {"stray"},           {"--frames", "0"},
        {"--frames", "12x"}, {"--frames"},
        {"--seed", "-1"},    {"--seed", "18446744073709551616"},
        {"--bind", "1.2.3"}, {"--bind", "localhost"},
        {"--fps", "0"},      {"--fps=2000"},
        {"--fps=abc"},       {"--lockstep", "--fps"},
        {"--drop", "1.5"},   {"--dup", "-0.1"},
        {"--swap", "nan"},   {"--keys-delay", "5000"},
        {"--latency", "31"}, {"--latency", "-1"},
        {"--late-ms", "0"},  {"--abort-ms", "x"},
        {"--continue=yes"},  {"--baseline", "--run-player", "/bin/true"},
        {"--record", ""},    {"--seed", "1", "--seed", "2"},
        {"--view"},          {"--view="},
        {"--view", "a:b"},   {"--view", "1:2", "--view", "1:3"},
        {"--player-arg=x"},  {"--json", "-", "--record", "-"},
        {"--", "--seed"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome o = run(args);
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        // The reason, then where to look.
        EXPECT_EQ(lineCount(o.err), 2) << o.err;
        EXPECT_EQ(o.err.rfind("felsserver: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find("\nTry 'felsserver --help'"), std::string::npos) << o.err;
    }
}

TEST_F(Cli, AnAddressInUseIsOneClearLine) {
    HeldServerPort held(121);
    ASSERT_GE(held.fd, 0);
    const std::string address = dotted(held.address);
    const Outcome o = run({"--bind", address, "--frames", "10", "--record", file("m.rec").string(),
                           "--json", file("m.json").string()});
    EXPECT_FALSE(fs::exists(file("m.rec"))) << "no empty files left behind";
    EXPECT_FALSE(fs::exists(file("m.json")));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(lineCount(o.err), 1);
    EXPECT_NE(o.err.find(address + ":1979"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("address in use"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
}

TEST_F(Cli, UnwritableFilesAreOneClearLineBeforeAnyMatch) {
    const std::string missing = (dir_ / "no" / "such").string();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--baseline", "--record", missing + "/m.rec"},
             {"--baseline", "--json", missing + "/m.json"},
             {"--baseline", "--json", dir_.string()},  // a directory
         }) {
        SCOPED_TRACE(args[2]);
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(lineCount(o.err), 1) << o.err;
        EXPECT_NE(o.err.find(args[2]), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "") << "no match was played";
    }
}

TEST_F(Cli, BaselineRecordingsAreTheSameByteForByte) {
    const std::vector<std::string> common = {"--baseline", "--seed", "7", "--frames", "4000"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = common;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const Outcome a =
        run(with({"--record", file("a.rec").string(), "--json", file("a.json").string()}));
    const Outcome b = run(with({"--record", file("b.rec").string()}));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string ra = readFile(file("a.rec")), rb = readFile(file("b.rec"));
    EXPECT_GT(ra.size(), 100'000u);
    EXPECT_TRUE(ra == rb) << "recordings differ";
    // The same report but for the time it took.
    const auto untimed = [](std::string report) {
        const size_t at = report.find("wall time ");
        return at == std::string::npos ? report : report.erase(at, report.find('\n', at) - at);
    };
    EXPECT_EQ(untimed(a.out), untimed(b.out));
    EXPECT_NE(a.out.find("wall time          "), std::string::npos) << a.out;

    std::vector<std::string> otherSeed = common;
    otherSeed[2] = "8";
    otherSeed.insert(otherSeed.end(), {"--record", file("c.rec").string()});
    ASSERT_EQ(run(otherSeed).status, 0);
    EXPECT_FALSE(readFile(file("c.rec")) == ra);

    // The header says what was played, and the report and the JSON agree.
    RecordingReader r;
    std::string error;
    ASSERT_TRUE(r.openFile(file("a.rec").string(), error)) << error;
    EXPECT_EQ(r.header().seed, 7u);
    EXPECT_TRUE(r.header().baseline);
    EXPECT_TRUE(r.header().lockstep);
    EXPECT_EQ(r.header().frameLimit, 4000u);
    Record rec;
    uint32_t frames = 0, keys = 0;
    while (r.next(rec)) {
        frames += rec.kind == RecordKind::FrameSent;
        keys += rec.kind == RecordKind::KeysReceived;
    }
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(rec.kind, RecordKind::End);
    EXPECT_EQ(frames, rec.framesPlayed);
    EXPECT_EQ(keys, frames);  // the first datagram and an answer to every frame but the last
    EXPECT_NE(a.out.find("player             baseline\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("seed               7\n"), std::string::npos) << a.out;
    const std::string json = readFile(file("a.json"));
    EXPECT_EQ(json.front(), '{');
    EXPECT_NE(json.find("\"player\": \"baseline\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"seed\": 7,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"frames_played\": " + std::to_string(frames) + ","), std::string::npos);
}

// In real time the baseline keeps to the clock although its network is virtual: frame N goes
// out N / F seconds after the start, so the match cannot end sooner than that (a floor, which
// a loaded machine cannot break), and the report names the pacing that was kept.
TEST_F(Cli, ARealTimeBaselineKeepsToTheClock) {
    const std::vector<std::string> match = {"--baseline", "--seed", "3", "--frames", "60"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = match;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const auto start = std::chrono::steady_clock::now();
    const Outcome paced = run(with({"--fps", "120", "--json", file("paced.json").string()}));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(paced.status, 0) << paced.err;
    EXPECT_GE(seconds, 59.0 / 120) << "60 frames at 120 fps went out faster than the clock";
    EXPECT_NE(paced.out.find("pacing             120.000 fps\n"), std::string::npos) << paced.out;
    const auto doc = nlohmann::json::parse(readFile(file("paced.json")));
    EXPECT_GE(doc["wall_seconds"].get<double>(), 0.49) << doc.dump();
    EXPECT_EQ(doc["frames_played"], 60);
}

TEST_F(Cli, ContinuePlaysOnAfterGameOverAndTheScoreAddsUp) {
    // The baseline loses its three ships well within 8000 frames of seed 1.
    const Outcome once = run({"--baseline", "--frames", "8000", "--json", file("a.json").string()});
    const Outcome more = run({"--baseline", "--frames", "8000", "--continue", "--record",
                              file("m.rec").string(), "--json", file("b.json").string()});
    ASSERT_EQ(once.status, 0);
    ASSERT_EQ(more.status, 0);
    EXPECT_NE(once.out.find("ended              game over\n"), std::string::npos) << once.out;
    EXPECT_NE(more.out.find("frames played      8000 of 8000\n"), std::string::npos) << more.out;
    EXPECT_NE(more.out.find("ended              frame limit\n"), std::string::npos);
    auto field = [](const std::string& json, const std::string& key) {
        const size_t at = json.find("\"" + key + "\": ");
        return at == std::string::npos ? -1 : std::stol(json.substr(at + key.size() + 4));
    };
    const std::string a = readFile(file("a.json")), b = readFile(file("b.json"));
    EXPECT_GT(field(b, "score"), field(a, "score"));
    EXPECT_GT(field(b, "ships_lost"), 3);
    RecordingReader r;
    std::string error;
    ASSERT_TRUE(r.openFile(file("m.rec").string(), error)) << error;
    EXPECT_TRUE(r.header().continueAfterGameOver);
}

TEST_F(Cli, APlayerItStartsPlaysTheMatchAndItsKeysReplayExactly) {
    const Outcome o = runBound(122,
                               {"--seed", "11", "--frames", "600", "--run-player", FAKE_PLAYER_PATH,
                                "--record", file("m.rec").string()},
                               {"FAKE_NAME=stand-in"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("player             stand-in\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("frames played      600 of 600\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("ended              frame limit\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("player exit"), std::string::npos);

    // The frames sent over the network are what the same keys give on the in-process one.
    RecordingReader r;
    std::string error;
    ASSERT_TRUE(r.openFile(file("m.rec").string(), error)) << error;
    std::vector<uint8_t> keys;
    std::vector<FrameDatagram> frames;
    Record rec;
    while (r.next(rec)) {
        if (rec.kind == RecordKind::KeysReceived) keys.push_back(rec.keys);
        if (rec.kind == RecordKind::FrameSent) frames.push_back(rec.frame);
    }
    ASSERT_EQ(frames.size(), 600u);
    ASSERT_GE(keys.size(), 600u);
    SimNetwork net(kServerAt);
    GameRules rules(11, {});
    SimClient replay;
    replay.keysFor = [&](uint64_t i) { return keys[i + 1]; };
    replay.join(net);
    MatchOptions options;
    options.seed = 11;
    options.frames = 600;
    Match(options, rules, net, net).run();
    net.flush();
    ASSERT_EQ(net.sent().size(), 600u);
    for (size_t i = 0; i < 600; ++i) {
        ASSERT_TRUE(std::equal(frames[i].begin(), frames[i].begin() + list::kDisplayListBytes,
                               net.sent()[i].bytes.begin()))
            << "frame " << i;
        ASSERT_EQ(frames[i][kFrameNumberOffset], net.sent()[i].bytes[kFrameNumberOffset]);
    }
}

TEST_F(Cli, APlayerThatExitsEarlyEndsTheMatchWithItsStatus) {
    const Outcome o = runBound(
        123,
        {"--frames", "600", "--run-player", FAKE_PLAYER_PATH, "--json", file("m.json").string()},
        {"FAKE_EXIT_AFTER=40", "FAKE_EXIT_STATUS=7"});
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.out.find("ended              player exited\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("player exit        exited with status 7\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("frames played      41 of 600\n"), std::string::npos) << o.out;
    EXPECT_EQ(lineCount(o.err), 1) << o.err;
    const std::string json = readFile(file("m.json"));
    EXPECT_NE(json.find("\"player_exit\": {\"signalled\": false, \"code\": 7}"), std::string::npos)
        << json;
}

TEST_F(Cli, APlayerThatIgnoresSigtermIsKilled) {
    const Outcome o = runBound(
        124,
        {"--frames", "30", "--run-player", FAKE_PLAYER_PATH, "--json", file("m.json").string()},
        {"FAKE_IGNORE_TERM=1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("frames played      30 of 30\n"), std::string::npos) << o.out;
    // SIGKILL, once the grace time has passed; left alone it would linger 20 s and exit.
    const nlohmann::json stopped = parseJson(readFile(file("m.json")))["player_stopped"];
    ASSERT_TRUE(stopped.is_object()) << stopped;
    EXPECT_EQ(stopped["signalled"], true);
    EXPECT_EQ(stopped["code"], SIGKILL);
    EXPECT_GE(stopped["seconds"].get<double>(), 1.0) << "SIGKILL before the grace time";
    EXPECT_LT(stopped["seconds"].get<double>(), 5.0) << "the player was not killed";
    EXPECT_NE(o.out.find("player stopped     killed by signal 9, "), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("player exit"), std::string::npos) << o.out;
}

TEST_F(Cli, APlayerThatEndsOnSigtermIsNotKilled) {
    const Outcome o = runBound(129, {"--frames", "30", "--run-player", FAKE_PLAYER_PATH, "--json",
                                     file("m.json").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const nlohmann::json stopped = parseJson(readFile(file("m.json")))["player_stopped"];
    EXPECT_EQ(stopped["code"], SIGTERM) << stopped;  // gone before the grace time ran out
}

TEST_F(Cli, ASilentPlayerAbortsTheMatch) {
    const Outcome o =
        runBound(125, {"--abort-ms", "300", "--run-player", FAKE_PLAYER_PATH}, {"FAKE_SILENT=1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(lineCount(o.err), 1) << o.err;
    EXPECT_NE(o.err.find("300 ms"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("aborted"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("ended              player silent\n"), std::string::npos) << o.out;
}

// Junk datagrams at port 1979 of `to` from kFlooders loopback addresses of their own, for at
// most `ms` and kFloodMax datagrams each; ended and reaped when it goes.
class Flood {
  public:
    static constexpr int kFlooders = 3;
    static constexpr long kFloodMax = 20'000'000;
    Flood(uint32_t to, int ms) {
        for (int i = 0; i < kFlooders; ++i) {
            std::vector<std::string> args = {UDP_FLOOD_PATH,
                                             dotted(loopbackAddress(98, 1 + i)),
                                             dotted(to),
                                             std::to_string(kServerPort),
                                             "8",
                                             std::to_string(ms),
                                             std::to_string(kFloodMax)};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            if (posix_spawn(&pid, UDP_FLOOD_PATH, &fa, nullptr, argv.data(), environ) == 0)
                pids_.push_back(pid);
            posix_spawn_file_actions_destroy(&fa);
        }
    }
    ~Flood() {
        for (pid_t pid : pids_) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // Whether every flooder still sends: none has reached its time or its count, or died. A
    // flooder found ended is reaped and forgotten.
    bool flowing() {
        bool all = static_cast<int>(pids_.size()) == kFlooders;
        for (auto it = pids_.begin(); it != pids_.end();) {
            if (waitpid(*it, nullptr, WNOHANG) == 0) {
                ++it;
                continue;
            }
            all = false;
            it = pids_.erase(it);
        }
        return all;
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

  private:
    std::vector<pid_t> pids_;
};

double wallSeconds(const std::string& report) {
    const std::string key = "wall time          ";
    const size_t at = report.find(key);
    return at == std::string::npos ? -1 : std::stod(report.substr(at + key.size()));
}

// Floods of junk at the server's port: a real-time match keeps its frame schedule, a silent
// player is aborted on time, before and after its first keys, and lockstep loses no answer to
// the junk (the client's datagrams have a queue of their own). Each case has a flood of its
// own, flowing before the server starts and stopped when it ends; the flood must still flow
// when the server has ended, which a server that waited for its end cannot do, however slow the
// machine. It flows far longer than a case takes on a starved machine: the real-time cases
// keep to their clock there too, but lockstep keeps to none, and its 3,000 frames took 0.1 s
// alone and 10.5 s under ASan with 15 tests at once on two cores.
// Junk crowds out most datagrams at the port, the first keys datagram too, so the player sends
// it again every few milliseconds until it gets through.
TEST_F(Cli, AFloodHoldsUpNeitherTheFramesNorTheDeadlines) {
    constexpr int kFloodMs = 45'000;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string says;   // on standard error, or the report when the status is 0
        double maxSeconds;  // wall time, with room for a loaded machine; below kFloodMs
    };
    const std::vector<Case> cases = {
        {"real time", {"--fps", "--frames", "120"}, {}, 0, "frames played      120 of 120\n", 4.0},
        {"silent from the start",
         {"--fps", "--abort-ms", "500"},
         {"FAKE_SILENT=1"},
         1,
         "no keys datagram within 500 ms",
         3.0},
        // Long enough for the first keys to get through the flood, which a loaded machine
        // drains slowly; the abort then comes 2 s after the 30th answer.
        {"silent after 30 frames",
         {"--fps", "--abort-ms", "2000"},
         {"FAKE_SILENT_AFTER=30"},
         1,
         "no keys from the player for 2000 ms",
         5.0},
        {"lockstep", {"--frames", "3000"}, {}, 0, "late answers       0\n", 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = c.env;
        env.push_back("FAKE_RESEND_MS=5");
        Outcome o;
        bool flowed = false;
        // The next net when another run took the address between its release and the bind.
        for (int net = 0; net < kAddressNets; ++net) {
            HeldServerPort held(138, net);
            ASSERT_GE(held.fd, 0);
            net = netOf(held.address);
            std::vector<std::string> args = {"--bind", dotted(held.address)};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(args.end(), {"--run-player", FAKE_PLAYER_PATH});
            Flood flood(held.address, kFloodMs);
            // The flood flows before the server binds the port in place of this socket.
            pollfd junk{held.fd, POLLIN, 0};
            ASSERT_EQ(poll(&junk, 1, 10'000), 1) << "no junk came within 10 s";
            held.release();
            o = run(args, env);
            flowed = flood.flowing();
            if (!(o.status == 1 && o.err.find("address in use") != std::string::npos)) break;
        }
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE((c.status == 0 ? o.out : o.err).find(c.says), std::string::npos)
            << o.out << o.err;
        EXPECT_GT(wallSeconds(o.out), 0) << o.out;
        EXPECT_LT(wallSeconds(o.out), c.maxSeconds) << o.out;
        EXPECT_TRUE(flowed) << "the server ended after the flood: " << o.out;
        EXPECT_EQ(o.out.find("datagrams ignored  0 "), std::string::npos) << "no flood: " << o.out;
    }
}

// Keys datagrams every 2 ms from a loopback address apart from every test server's to port 1979
// of `to`, from when it is made until it goes (at most a minute); 5 are sent before it is made.
class StrangerKeys {
  public:
    explicit StrangerKeys(uint32_t to) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(loopbackAddress(97, 1));
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
        socklen_t length = sizeof from;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&from), &length);
        self_ = dotted(ntohl(from.sin_addr.s_addr)) + ":" + std::to_string(ntohs(from.sin_port));
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(kServerPort);
        dest.sin_addr.s_addr = htonl(to);
        thread_ = std::thread([this, dest] {
            const uint8_t d[8] = {'z', 'q', 'k', 'e', 'y', 's', 0x52, 1};
            for (int i = 0; i < 30'000 && !done_; ++i) {
                if (sendto(fd_, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&dest),
                           sizeof dest) == sizeof d)
                    ++sent_;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        for (int ms = 0; ms < 10'000 && sent_ < 5; ++ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(sent_, 5) << "the stranger could not send";
    }
    ~StrangerKeys() {
        done_ = true;
        thread_.join();
        close(fd_);
    }
    StrangerKeys(const StrangerKeys&) = delete;
    StrangerKeys& operator=(const StrangerKeys&) = delete;
    // ADDR:PORT it sends from.
    const std::string& self() const { return self_; }

  private:
    int fd_ = -1;
    std::string self_;
    std::atomic<bool> done_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// A stranger on another loopback address sends keys datagrams every 2 ms from before the match
// to its end: with --run-player only the started player becomes the client, the stranger's
// datagrams are counted as from other senders, and the report names the player's socket.
TEST_F(Cli, AStrangerCannotTakeTheMatchOfAPlayerItStarted) {
    Outcome o;
    std::string stranger;
    // The next net when another run took the address between the look and the server's bind.
    for (int net = 0; net < kAddressNets; ++net) {
        const uint32_t address = freeServerAddress(140, net);
        ASSERT_NE(address, 0u);
        net = netOf(address);
        const StrangerKeys keys(address);
        stranger = keys.self();
        o = run({"--bind", dotted(address), "--frames", "600", "--run-player", FAKE_PLAYER_PATH,
                 "--json", file("m.json").string()},
                {"FAKE_NAME=stand-in", "FAKE_RESEND_MS=50"});
        if (!(o.status == 1 && o.err.find("address in use") != std::string::npos)) break;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("player             stand-in\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("frames played      600 of 600\n"), std::string::npos) << o.out;
    const nlohmann::json report = parseJson(readFile(file("m.json")));
    const std::string client = report["client"].get<std::string>();
    EXPECT_NE(client, stranger);
    EXPECT_EQ(client.rfind("127.", 0), 0u) << client;
    EXPECT_GT(report["ignored_other_senders"].get<int>(), 0) << report;
}

TEST_F(Cli, AProgramThatCannotStartIsOneClearLine) {
    const Outcome o = runBound(126, {"--run-player", (dir_ / "nothing").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(lineCount(o.err), 1) << o.err;
    EXPECT_NE(o.err.find("cannot start player"), std::string::npos) << o.err;
}

TEST_F(Cli, AHostileNameIsNeverPrintedRaw) {
    const Outcome o = runBound(
        127,
        {"--frames", "20", "--run-player", FAKE_PLAYER_PATH, "--json", file("m.json").string()},
        {"FAKE_NAME=\x1b[2J\x07\"x\\\r\x7f\x01"});
    ASSERT_EQ(o.status, 0) << o.err;
    for (char c : o.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
    EXPECT_NE(o.out.find("player             ?[2J?\"x\\???\n"), std::string::npos) << o.out;
    const std::string json = readFile(file("m.json"));
    EXPECT_NE(json.find("\"player\": \"?[2J?\\\"x\\\\???\""), std::string::npos) << json;
}

TEST_F(Cli, AStopSignalEndsTheMatchWithAReport) {
    // A server waiting for a client that never comes. Once its port is taken and it still
    // runs, it is up, and its signal handling with it.
    pid_t pid = -1;
    for (int net = 0; net < kAddressNets && pid < 0; ++net) {
        const uint32_t address = freeServerAddress(128, net);
        ASSERT_NE(address, 0u);
        net = netOf(address);
        const pid_t candidate = start({"--bind", dotted(address)});
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(1979);
        sa.sin_addr.s_addr = htonl(address);
        for (int i = 0; i < 2000; ++i) {
            const int probe = socket(AF_INET, SOCK_DGRAM, 0);
            const bool taken = bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
            close(probe);
            int status = 0;
            if (waitpid(candidate, &status, WNOHANG) == candidate) break;  // lost the address
            if (taken) {
                pid = candidate;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_GT(pid, 0);
    kill(pid, SIGINT);
    const Outcome o = finish(pid);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 130);
    EXPECT_NE(o.out.find("ended              interrupted\n"), std::string::npos) << o.out;
    // While it waited it said where, and no player came, so none is said to wait on.
    EXPECT_EQ(lineCount(o.err), 2) << o.err;
    EXPECT_EQ(o.err.rfind("felsserver: waiting for a player at ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(":1979\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("started by hand"), std::string::npos) << o.err;
}

// A server bound by hand says where it waits, and after the match that the player it did not
// start goes on waiting for frames, which the stand-in, like felsbot, does.
TEST_F(Cli, APlayerStartedByHandIsToldOfAtBothEnds) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t server = -1;
    std::string address, first;
    for (int net = 0; net < kAddressNets && server < 0; ++net) {
        const uint32_t a = freeServerAddress(139, net);
        ASSERT_NE(a, 0u);
        net = netOf(a);
        const pid_t candidate =
            start({"--bind", dotted(a), "--frames", "30"}, {}, Streams::errTo(err[1]));
        first = readLine(err[0]);
        if (first.find("address in use") != std::string::npos) {
            finish(candidate);
            continue;
        }
        server = candidate;
        address = dotted(a);
    }
    close(err[1]);
    ASSERT_GT(server, 0);
    EXPECT_EQ(first, "felsserver: waiting for a player at " + address + ":1979");

    pid_t player = -1;
    std::vector<std::string> argStore = {FAKE_PLAYER_PATH, address};
    std::vector<char*> argv = {argStore[0].data(), argStore[1].data(), nullptr};
    ASSERT_EQ(posix_spawn(&player, FAKE_PLAYER_PATH, nullptr, nullptr, argv.data(), environ), 0);
    const Outcome o = finish(server);
    std::string rest;
    for (std::string line = readLine(err[0]); !line.empty(); line = readLine(err[0])) rest += line;
    close(err[0]);
    EXPECT_EQ(o.status, 0) << rest;
    EXPECT_NE(o.out.find("frames played      30 of 30\n"), std::string::npos) << o.out;
    EXPECT_NE(rest.find("was started by hand and keeps waiting for frames until it is stopped "
                        "(Ctrl-C where it runs; with --run-player PROGRAM"),
              std::string::npos)
        << rest;
    // And so it does: the stand-in is still there.
    int status = 0;
    EXPECT_EQ(waitpid(player, &status, WNOHANG), 0) << "the player ended by itself";
    kill(player, SIGKILL);
    waitpid(player, &status, 0);
}

TEST_F(Cli, ADocumentOnStandardOutputIsAloneThere) {
    const Outcome j = run({"--baseline", "--frames", "300", "--json", "-"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_FALSE(fs::exists(file("-")));
    const nlohmann::json doc = parseJson(j.out);
    EXPECT_EQ(doc["player"], "baseline");
    EXPECT_EQ(doc["frames_played"], 300);
    EXPECT_NE(j.err.find("player             baseline\n"), std::string::npos) << j.err;

    const Outcome r = run({"--baseline", "--frames", "300", "--record", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    RecordingReader reader;
    std::string error;
    ASSERT_TRUE(reader.openBytes(std::vector<uint8_t>(r.out.begin(), r.out.end()), error)) << error;
    Record rec;
    while (reader.next(rec)) {
    }
    EXPECT_TRUE(reader.complete());
    EXPECT_NE(r.err.find("frames played      300 of 300\n"), std::string::npos) << r.err;

    // A name of standard output's own file counts as standard output, and stays.
    const Outcome d = run({"--baseline", "--frames", "300", "--json", "/dev/stdout"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(parseJson(d.out)["frames_played"], 300);
    EXPECT_NE(d.err.find("player             baseline\n"), std::string::npos) << d.err;
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
}

TEST_F(Cli, APlayerGetsItsArgumentsBeforeTheAddress) {
    const Outcome o =
        runBound(130, {"--frames", "20", "--run-player", FAKE_PLAYER_PATH, "--player-arg", "--name",
                       "--player-arg", "by argument", "--json", file("m.json").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("player             by argument\n"), std::string::npos) << o.out;
    const nlohmann::json doc = parseJson(readFile(file("m.json")));
    const std::string server = doc["server"];
    const std::string address = server.substr(0, server.find(':'));
    EXPECT_EQ(doc["player_command"],
              nlohmann::json::array({FAKE_PLAYER_PATH, "--name", "by argument", address}));
    EXPECT_NE(o.out.find(std::string("command            ") + FAKE_PLAYER_PATH +
                         " --name 'by argument' " + address + "\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_FALSE(doc["version"].get<std::string>().empty());
    EXPECT_GE(doc["wall_seconds"].get<double>(), 0.0);  // a short match may round to 0.000
}

TEST_F(Cli, WithoutBindAPlayerOfItsOwnTakesAFreeLoopbackAddress) {
    // 127.0.0.1:1979, felsserver's first choice and outside the build's block, held here; when
    // another program holds it already, it is taken all the same.
    const int held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in first{};
    first.sin_family = AF_INET;
    first.sin_port = htons(kServerPort);
    first.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool holding = bind(held, reinterpret_cast<const sockaddr*>(&first), sizeof first) == 0;
    const Outcome o = run(
        {"--frames", "30", "--run-player", FAKE_PLAYER_PATH, "--json", file("m.json").string()});
    close(held);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("frames played      30 of 30\n"), std::string::npos) << o.out;
    const nlohmann::json doc = parseJson(readFile(file("m.json")));
    const std::string server = doc["server"];
    EXPECT_EQ(server.rfind("127.", 0), 0u) << server;
    if (holding) {
        EXPECT_NE(server, "127.0.0.1:1979");
    }
    EXPECT_NE(o.out.find("server             " + server + "\n"), std::string::npos) << o.out;
    EXPECT_EQ(doc["player_command"].back(), server.substr(0, server.find(':')));
}

TEST_F(Cli, AProgramPathWithATabGivesJsonThatParses) {
    const fs::path player = dir_ / "fake\tplayer \"x\"";
    fs::create_symlink(FAKE_PLAYER_PATH, player);
    const Outcome o = runBound(131, {"--frames", "10", "--run-player", player.string(), "--json",
                                     file("m.json").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const nlohmann::json doc = parseJson(readFile(file("m.json")));
    EXPECT_EQ(doc["program"], player.string());
    EXPECT_EQ(doc["player_command"][0], player.string());
    for (char c : o.out) EXPECT_TRUE(c == '\n' || c >= 0x20) << int(c);
}

// What a match that cannot start leaves: every output as it was before.
TEST_F(Cli, AMatchThatCannotStartLeavesEveryOutputAsItWas) {
    const std::string old = "an older report\n";
    HeldServerPort held(132);
    ASSERT_GE(held.fd, 0);
    const std::vector<std::vector<std::string>> causes = {
        {"--run-player", (dir_ / "no-such-player").string()},
        {"--bind", dotted(held.address), "--run-player", FAKE_PLAYER_PATH},
    };
    for (const auto& cause : causes) {
        SCOPED_TRACE(cause.back());
        std::ofstream(file("m.json")) << old;
        std::ofstream(file("target.rec")) << old;
        fs::remove(file("link.rec"));
        fs::create_symlink(file("target.rec"), file("link.rec"));
        fs::remove(file("fifo"));
        ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
        const int reader = open(file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);

        for (const auto& outputs : std::vector<std::vector<std::string>>{
                 {"--json", file("m.json").string(), "--record", file("link.rec").string()},
                 {"--json", file("fifo").string()}}) {
            std::vector<std::string> args = cause;
            args.insert(args.end(), outputs.begin(), outputs.end());
            const Outcome o = run(args);
            EXPECT_EQ(o.status, 1) << o.err;
            EXPECT_EQ(o.out, "");
        }
        EXPECT_EQ(readFile(file("m.json")), old);
        EXPECT_TRUE(fs::is_symlink(file("link.rec")));
        EXPECT_EQ(readFile(file("target.rec")), old);
        EXPECT_TRUE(fs::is_fifo(file("fifo")));
        char byte;
        EXPECT_EQ(read(reader, &byte, 1), 0) << "nothing was written to the pipe";
        close(reader);
        // Nothing else in the folder: no new file was left behind.
        int entries = 0;
        for (const auto& e : fs::directory_iterator(dir_))
            entries += e.path().filename().string().rfind(".", 0) == 0;
        EXPECT_EQ(entries, 0);
    }
    // The same file for two outputs is a bad command line, and the file stays.
    const Outcome same = run({"--baseline", "--record", file("m.json").string(), "--json",
                              (dir_ / "." / "m.json").string()});
    EXPECT_EQ(same.status, 2) << same.err;
    const Outcome twice =
        run({"--baseline", "--record", file("m.json").string(), "--json", file("m.json").string()});
    EXPECT_EQ(twice.status, 2) << twice.err;
    EXPECT_EQ(readFile(file("m.json")), old);
}

TEST_F(Cli, AFinishedMatchReplacesAFileAndKeepsItsLink) {
    std::ofstream(file("target.json")) << "old";
    fs::permissions(file("target.json"), fs::perms(0640));
    fs::create_symlink(file("target.json"), file("link.json"));
    const Outcome o = run({"--baseline", "--frames", "50", "--json", file("link.json").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_symlink(file("link.json")));
    EXPECT_EQ(parseJson(readFile(file("target.json")))["frames_played"], 50);
    EXPECT_EQ(fs::status(file("target.json")).permissions(), fs::perms(0640));
}

TEST_F(Cli, SigtermToABaselineMatchGivesTheReportAndACompleteRecording) {
    // A baseline match that would go on for weeks; the recording's pipe tells that it runs.
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
    const pid_t pid = start({"--baseline", "--fps", "1000", "--continue", "--frames", "4000000000",
                             "--record", file("fifo").string(), "--json", file("m.json").string()});
    const int fifo = open(file("fifo").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t signalledAt = 0;
    for (ssize_t n; (n = read(fifo, chunk, sizeof chunk)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (signalledAt == 0 && bytes.size() > 100'000) {
            kill(pid, SIGTERM);
            signalledAt = bytes.size();
        }
        // After the signal only what was buffered and the end can come.
        if (signalledAt > 0 && bytes.size() - signalledAt > 10'000'000) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the match went on after SIGTERM";
            break;
        }
    }
    close(fifo);
    const Outcome o = finish(pid);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_NE(o.out.find("ended              interrupted\n"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("interrupted by SIGTERM"), std::string::npos) << o.err;
    RecordingReader reader;
    std::string error;
    ASSERT_TRUE(reader.openBytes(bytes, error)) << error;
    Record rec;
    while (reader.next(rec)) {
    }
    EXPECT_EQ(reader.error(), "");
    ASSERT_TRUE(reader.complete());
    EXPECT_EQ(rec.endReason, EndReason::Interrupted);
    EXPECT_EQ(parseJson(readFile(file("m.json")))["ended"], "interrupted");
}

TEST_F(Cli, SigtermDuringAMatchWithAPlayerWritesCompleteFiles) {
    Pipe err;
    pid_t pid = -1;
    std::string told;
    for (int net = 0; net < kAddressNets && pid < 0; ++net) {
        const uint32_t address = freeServerAddress(133, net);
        ASSERT_NE(address, 0u);
        net = netOf(address);
        Pipe attempt;
        // --continue: the fake player's game is over within a few thousand frames, a fraction
        // of a second in lockstep, and the match must still run when the signal comes.
        const pid_t candidate =
            start({"--bind", dotted(address), "--frames", "100000000", "--continue", "--run-player",
                   FAKE_PLAYER_PATH, "--record", file("m.rec").string(), "--json",
                   file("m.json").string()},
                  {"FAKE_TELL=1", "FAKE_TELL_AFTER=300"}, Streams::errTo(attempt.write));
        attempt.closeWrite();
        told = readLine(attempt.read);  // the player's pid, or felsserver's error
        if (told.rfind("fake_player pid", 0) == 0 &&
            readLine(attempt.read) == "fake_player answered 300") {
            pid = candidate;
            std::swap(err.read, attempt.read);
        } else {
            finish(candidate);
        }
    }
    ASSERT_GT(pid, 0) << told;
    const pid_t player = fakePid(told);
    kill(pid, SIGTERM);
    const Outcome o = finish(pid);
    EXPECT_EQ(o.status, 130);
    EXPECT_NE(o.out.find("ended              interrupted\n"), std::string::npos) << o.out;
    RecordingReader reader;
    std::string error;
    ASSERT_TRUE(reader.openFile(file("m.rec").string(), error)) << error;
    Record rec;
    uint32_t frames = 0;
    while (reader.next(rec)) frames += rec.kind == RecordKind::FrameSent;
    ASSERT_TRUE(reader.complete());
    EXPECT_GE(frames, 300u);
    EXPECT_EQ(frames, rec.framesPlayed);
    EXPECT_EQ(parseJson(readFile(file("m.json")))["frames_played"], rec.framesPlayed);
    const bool gone = goneWithin(player, 0);
    EXPECT_TRUE(gone) << "the player was left running";
    if (!gone) kill(player, SIGKILL);
}

// Whether process `pid` sleeps in the system call `call` (the kernel shows it only while the
// process is not running); polled for at most 10 s.
bool sleepsIn(pid_t pid, long call) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        if (in >> number && number == call) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// An output FIFO without a reader holds the opening up; the first stop signal ends the wait and
// the run, with one line and status 130, before any match.
TEST_F(Cli, TheFirstSignalEndsTheWaitForAnOutputPipesReader) {
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
    for (const char* option : {"--record", "--json"}) {
        for (const int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(option) + " " + strsignal(sig));
            const pid_t pid = start({"--baseline", option, file("fifo").string()});
            ASSERT_TRUE(sleepsIn(pid, SYS_openat)) << "not waiting in its open";
            kill(pid, sig);
            const Outcome o = finish(pid);
            EXPECT_TRUE(o.exited) << "killed by signal " << o.status;
            EXPECT_EQ(o.status, 130);
            EXPECT_EQ(o.err, "felsserver: interrupted by " +
                                 std::string(sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                                 " while opening " + file("fifo").string() + "\n");
            EXPECT_EQ(o.out, "");
        }
    }
}

TEST_F(Cli, ARecordingPipeWhoseReaderLeavesEndsTheMatchWithAReport) {
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
    const auto run = [&](uint32_t address) {
        const pid_t pid = start(
            {"--bind", dotted(address), "--frames", "100000000", "--run-player", FAKE_PLAYER_PATH,
             "--record", file("fifo").string(), "--json", file("m.json").string()},
            {"FAKE_TELL=1"});
        const int fifo = open(file("fifo").c_str(), O_RDONLY | O_CLOEXEC);
        uint8_t chunk[65536];
        size_t got = 0;
        for (ssize_t n; got < 300'000 && (n = read(fifo, chunk, sizeof chunk)) > 0;)
            got += static_cast<size_t>(n);
        close(fifo);  // the reader goes away in the middle of the match
        return finish(pid);
    };
    Outcome o;
    for (int net = 0; net < kAddressNets; ++net) {
        const uint32_t address = freeServerAddress(134, net);
        ASSERT_NE(address, 0u);
        net = netOf(address);
        o = run(address);
        if (o.err.find("address in use") == std::string::npos) break;
    }
    EXPECT_TRUE(o.exited) << "killed by signal " << o.status;
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("cannot write recording " + file("fifo").string() + ": Broken pipe"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.out.find("ended              interrupted\n"), std::string::npos) << o.out;
    EXPECT_EQ(parseJson(readFile(file("m.json")))["ended"], "interrupted");
    const pid_t player = fakePid(o.err);
    ASSERT_GT(player, 0) << o.err;
    const bool gone = goneWithin(player, 0);
    EXPECT_TRUE(gone) << "the player was left running";
    if (!gone) kill(player, SIGKILL);
}

TEST_F(Cli, StandardOutputThatCannotBeWrittenIsAnError) {
    Pipe closed;
    closed.closeRead();
    const struct {
        Streams streams;
        std::string reason;
    } cases[] = {{Streams::outTo(closed.write), "Broken pipe"},
                 {Streams::outToPath("/dev/full"), "No space left on device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const Outcome o = run({"--baseline", "--frames", "100", "--json", file("m.json").string()},
                              {}, c.streams);
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("cannot write the report to standard output: " + c.reason),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(parseJson(readFile(file("m.json")))["frames_played"], 100);
    }
}

TEST_F(Cli, OutputsThatCannotBeWrittenAreSaidWithTheReasonBeforeTheMatch) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--record", "/dev/full"}, "cannot write recording /dev/full: No space left on device"},
        {{"--json", "/proc/version"},
         "cannot write /proc/version: " + std::string(geteuid() == 0
                                                          ? "no new file can be made in /proc ("
                                                          : "Permission denied")},
        {{"--json", dir_.string()}, "cannot write " + dir_.string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"--run-player", FAKE_PLAYER_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = runBound(135, args, {"FAKE_TELL=1"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind("felsserver: " + c.message, 0), 0u) << o.err;
        EXPECT_EQ(lineCount(o.err), 1) << "the player was not started: " << o.err;
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(Cli, AKilledServerTakesItsPlayerWithIt) {
    for (int net = 0; net < kAddressNets; ++net) {
        const uint32_t address = freeServerAddress(136, net);
        ASSERT_NE(address, 0u);
        net = netOf(address);
        Pipe err;
        const pid_t pid = start(
            {"--bind", dotted(address), "--frames", "100000000", "--run-player", FAKE_PLAYER_PATH},
            {"FAKE_TELL=1", "FAKE_TELL_AFTER=100"}, Streams::errTo(err.write));
        err.closeWrite();
        const std::string told = readLine(err.read);
        if (told.rfind("fake_player pid", 0) != 0) {
            finish(pid);
            continue;  // lost the address
        }
        ASSERT_EQ(readLine(err.read), "fake_player answered 100");
        kill(pid, SIGKILL);
        finish(pid);
        const bool gone = goneWithin(fakePid(told), 2000);
        EXPECT_TRUE(gone) << "the player outlived its server";
        if (!gone) kill(fakePid(told), SIGKILL);
        return;
    }
    FAIL() << "no free loopback address";
}

TEST_F(Cli, APlayerStartedThroughAWrapperEndsWithTheMatch) {
    // No exec: the shell waits for the player as its child.
    const fs::path wrapper = dir_ / "wrapper.sh";
    std::ofstream(wrapper) << "#!/bin/sh\n\"" << FAKE_PLAYER_PATH << "\" \"$@\"\nexit $?\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const Outcome o =
        runBound(137, {"--frames", "30", "--run-player", wrapper.string()}, {"FAKE_TELL=1"});
    ASSERT_EQ(o.status, 0) << o.err;
    const pid_t player = fakePid(o.err);
    ASSERT_GT(player, 0) << o.err;
    const bool gone = goneWithin(player, 2000);
    EXPECT_TRUE(gone) << "the wrapper's child outlived the match";
    if (!gone) kill(player, SIGKILL);
}

}  // namespace
}  // namespace fels::test
