// felsserver as a whole process: its command line, its errors, --run-player with a stand-in
// player, recordings that replay byte for byte, and stop signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/game_rules.h"
#include "server/net/observers.h"
#include "server/record/recording.h"
#include "tests/server/free_address.h"
#include "tests/server/test_support.h"

extern char** environ;

namespace fels::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    bool exited = false;
    int status = -1;  // exit status, or the signal
    std::string out, err;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int lineCount(const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("fels_cli_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file(const std::string& name) const { return dir_ / name; }

    // Starts felsserver with `args` and the extra environment `env` (NAME=VALUE).
    pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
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
        posix_spawn_file_actions_addopen(&fa, 1, file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&fa, 2, file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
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

    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return finish(start(args, env));
    }

    // Runs felsserver with `--bind` on a free address for `octet`, trying the next one when
    // another build's tests took it first.
    Outcome runBound(int octet, std::vector<std::string> args,
                     const std::vector<std::string>& env = {}) {
        Outcome o;
        for (int net = 0; net < kAddressNets; ++net) {
            const uint32_t address = freeServerAddress(octet, net);
            if (address == 0) break;
            net = netOf(address);
            std::vector<std::string> bound = {"--bind", dotted(address)};
            bound.insert(bound.end(), args.begin(), args.end());
            o = run(bound, env);
            if (!(o.status == 1 && o.err.find("address in use") != std::string::npos)) return o;
        }
        ADD_FAILURE() << "no free loopback address for octet " << octet;
        return o;
    }

    fs::path dir_;
};

TEST_F(Cli, HelpPrintsTheUsage) {
    const Outcome o = run({"--help"});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("Usage: felsserver", 0), 0u);
    for (const char* option : {"--bind", "--seed", "--frames", "--lockstep", "--fps", "--continue",
                               "--run-player", "--record", "--json", "--baseline", "--drop",
                               "--dup", "--swap", "--keys-delay", "--late-ms", "--abort-ms"})
        EXPECT_NE(o.out.find(option), std::string::npos) << option;
    EXPECT_EQ(o.err, "");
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
        {"--record", ""},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome o = run(args);
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(lineCount(o.err), 1) << o.err;
        EXPECT_EQ(o.err.rfind("felsserver: ", 0), 0u) << o.err;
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
    EXPECT_EQ(a.out, b.out);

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
        ASSERT_TRUE(std::equal(frames[i].begin(), frames[i].begin() + kDisplayListBytes,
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
    const Outcome o =
        runBound(124, {"--frames", "30", "--run-player", FAKE_PLAYER_PATH}, {"FAKE_IGNORE_TERM=1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("frames played      30 of 30\n"), std::string::npos) << o.out;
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
    EXPECT_EQ(lineCount(o.err), 1) << o.err;
}

}  // namespace
}  // namespace fels::test
