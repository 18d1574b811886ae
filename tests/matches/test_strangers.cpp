// Strangers on the network: while felsbot plays felsserver, another loopback address sends the
// player and the server thousands of datagrams of every size from 0 to 2000 bytes, frames and
// keys datagrams that look valid among them, and another port of the server's own address sends
// the player the same kinds of datagrams (short ones that a player taking them for the server's
// would die of, and frames). Lockstep makes a match depend on nothing but its seed and the keys,
// so the report must be the one of the same match without strangers, apart from the server's
// count of what it ignored, which must be exactly what the strangers sent it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "tests/matches/match_runner.h"
#include "tests/server/free_address.h"

extern char** environ;

namespace fels::matches {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough that the strangers are done well before the end, also where the player is fast:
// sending takes about half a second, a match plays some 25,000 frames a second here.
constexpr int kFrames = 60000;
constexpr size_t kLargestStrangerBytes = 2000;
constexpr int kValidLooking = 300;   // frames to the player, keys datagrams to the server
constexpr int kNames = 50;           // name datagrams to the server
constexpr int kBurstDatagrams = 16;  // then a pause, so no socket buffer overflows
constexpr auto kBurstPause = 1ms;
constexpr auto kStartTimeout = 20s;
constexpr auto kMatchTimeout = 600s;
// Loopback net of the strangers' own address, apart from every test server's.
constexpr int kStrangerNet = 99;

// What the strangers send: every size 0..2000 of random bytes to both, frames that look like
// the server's to the player, keys and name datagrams to the server; from the server's address,
// every size and such frames to the player. Shuffled.
enum class Route { StrangerToServer, StrangerToPlayer, ServerAddressToPlayer };

struct Datagram {
    Route route;
    std::vector<uint8_t> bytes;
};

std::vector<Datagram> strangerDatagrams(uint32_t seed) {
    std::mt19937 rng(seed);
    auto randomBytes = [&](size_t n) {
        std::vector<uint8_t> b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    std::vector<Datagram> out;
    for (size_t n = 0; n <= kLargestStrangerBytes; ++n) {
        out.push_back({Route::StrangerToPlayer, randomBytes(n)});
        out.push_back({Route::StrangerToServer, randomBytes(n)});
        out.push_back({Route::ServerAddressToPlayer, randomBytes(n)});
    }
    for (int i = 0; i < kValidLooking; ++i) {
        // A frame: start word, a rock, the ship at its start position, a halt; any number.
        std::vector<uint8_t> f(kFrameDatagramBytes, 0);
        const uint16_t words[] = {static_cast<uint16_t>(i % 2 ? 0xE201 : 0xE001),
                                  static_cast<uint16_t>(0xA000 | (rng() % 768 + 128)),
                                  static_cast<uint16_t>(rng() % 1024),
                                  0xC8F3,
                                  0xA000 | 524,
                                  524,
                                  0x6000 | 5,
                                  0xC000 | 5,
                                  0x6000 | 0x400 | 5,
                                  0xC000 | 3,
                                  0xB000};
        for (size_t w = 0; w < std::size(words); ++w) {
            f[2 * w] = words[w] & 0xff;
            f[2 * w + 1] = words[w] >> 8;
        }
        f[kFramePingOffset - 1] = static_cast<uint8_t>(rng());
        f[kFramePingOffset] = static_cast<uint8_t>(rng());
        out.push_back({Route::StrangerToPlayer, f});
        out.push_back({Route::ServerAddressToPlayer, f});
        std::vector<uint8_t> k = {
            'z', 'q', 'k', 'e', 'y', 's', static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
        out.push_back({Route::StrangerToServer, k});
    }
    for (int i = 0; i < kNames; ++i) {
        std::vector<uint8_t> n(kNameDatagramBytes, 0);
        std::memcpy(n.data(), "zqnamestranger", 14);
        out.push_back({Route::StrangerToServer, n});
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

struct StrangerRun {
    MatchOutcome outcome;
    size_t sentToServer = 0;
    size_t sentToPlayer = 0;
    size_t sentFromServerAddress = 0;  // to the player, from another port of the server's address
    bool sentWhileRunning = false;  // the match was still on when the last datagram went out
    std::string failure;
    int net = 0;  // of the address the server was given
};

// One match with strangers, on the first free loopback address for `octet` from net `fromNet`.
StrangerRun playWithStrangers(int seed, int octet, int fromNet) {
    StrangerRun run;
    const uint32_t address = test::freeServerAddress(octet, fromNet);
    run.net = test::netOf(address);
    if (address == 0) {
        run.failure = "no free loopback address";
        return run;
    }
    char tmpl[] = "/tmp/fels-strangers-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const std::string bindText = test::dotted(address);
    std::vector<std::string> args = {"--bind",
                                     bindText,
                                     "--seed",
                                     std::to_string(seed),
                                     "--frames",
                                     std::to_string(kFrames),
                                     "--continue",
                                     "--json",
                                     (dir / "json").string(),
                                     "--run-player",
                                     FELSBOT_PATH};
    std::vector<char*> argv;
    std::string program = FELSSERVER_PATH;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        run.failure = "pipe";
        return run;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    pid_t server = -1;
    const int rc = posix_spawn(&server, FELSSERVER_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(errPipe[1]);
    if (rc != 0) {
        close(errPipe[0]);
        run.failure = "cannot start felsserver";
        return run;
    }

    // Standard error, read to its end; the player's first report says the match is on.
    std::string err;
    std::mutex errMutex;
    std::atomic<bool> started{false};
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(errPipe[0], buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard lock(errMutex);
            err.append(buf, static_cast<size_t>(n));
            if (err.find("Latenz") != std::string::npos) started = true;
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    int status = 0;
    while (!started && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(server, &status, WNOHANG) != 0) {  // it could not start
            run.outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            server = -1;
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::optional<uint16_t> playerPort;
    if (started) {
        if (const auto child = childOf(server)) playerPort = udpPortOf(*child);
    }
    if (!playerPort) {
        run.failure = started ? "cannot find the player's port" : "the match did not start";
    } else {
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(test::loopbackAddress(kStrangerNet, octet));
        if (::bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
            run.failure = "cannot bind the strangers";
        // The server's own address, from a port of the system's choosing.
        const int sameAddress = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in serverSide{};
        serverSide.sin_family = AF_INET;
        serverSide.sin_addr.s_addr = htonl(address);
        if (::bind(sameAddress, reinterpret_cast<sockaddr*>(&serverSide), sizeof serverSide) != 0)
            run.failure = "cannot bind beside the server";
        sockaddr_in toServer{};
        toServer.sin_family = AF_INET;
        toServer.sin_port = htons(kServerPort);
        toServer.sin_addr.s_addr = htonl(address);
        sockaddr_in toPlayer{};
        toPlayer.sin_family = AF_INET;
        toPlayer.sin_port = htons(*playerPort);
        toPlayer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int inBurst = 0;
        for (const Datagram& d : strangerDatagrams(static_cast<uint32_t>(seed))) {
            const bool toServerPort = d.route == Route::StrangerToServer;
            const sockaddr_in& to = toServerPort ? toServer : toPlayer;
            const int from = d.route == Route::ServerAddressToPlayer ? sameAddress : sock;
            const ssize_t sent = sendto(from, d.bytes.data(), d.bytes.size(), 0,
                                        reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (sent == static_cast<ssize_t>(d.bytes.size()))
                ++(d.route == Route::StrangerToServer   ? run.sentToServer
                   : d.route == Route::StrangerToPlayer ? run.sentToPlayer
                                                        : run.sentFromServerAddress);
            if (++inBurst == kBurstDatagrams) {
                inBurst = 0;
                std::this_thread::sleep_for(kBurstPause);
            }
        }
        close(sock);
        close(sameAddress);
        run.sentWhileRunning = waitpid(server, &status, WNOHANG) == 0;
        if (!run.sentWhileRunning) {
            run.failure = "the match ended before the strangers were done";
            run.outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            server = -1;
        }
    }

    if (server > 0) {
        const auto end = std::chrono::steady_clock::now() + kMatchTimeout;
        while (waitpid(server, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(server, SIGKILL);
                waitpid(server, &status, 0);
                run.failure = "the match did not end";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        run.outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    reader.join();
    close(errPipe[0]);
    run.outcome.args = args;
    run.outcome.report = readFile(dir / "out");
    run.outcome.err = err;
    run.outcome.json = parseJsonFields(readFile(dir / "json"));
    parseErr(err, run.outcome.lostFrameReports, run.outcome.otherErrLines);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return run;
}

class Strangers : public testing::TestWithParam<int> {};

TEST_P(Strangers, ChangeNothingButTheServersCountOfIgnoredDatagrams) {
    const int seed = GetParam();
    const int octet = 240 + seed;
    StrangerRun withStrangers;
    std::thread t([&] {
        // Another build's tests may take the address first; then the next net's.
        for (int net = 0; net < test::kAddressNets; ++net) {
            withStrangers = playWithStrangers(seed, octet, net);
            if (withStrangers.outcome.err.find("address in use") == std::string::npos) break;
            net = withStrangers.net;
        }
    });
    MatchPlan plan;
    plan.server = FELSSERVER_PATH;
    plan.player = FELSBOT_PATH;
    plan.firstOctet = 245 + seed;
    const MatchOutcome alone = runMatches(plan, {{"--seed", std::to_string(seed), "--frames",
                                                  std::to_string(kFrames), "--continue"}})
                                   .front();
    t.join();
    const MatchOutcome& with = withStrangers.outcome;
    ASSERT_TRUE(withStrangers.failure.empty()) << withStrangers.failure << "; " << with.summary();
    ASSERT_TRUE(alone.playedThrough()) << alone.summary();
    ASSERT_TRUE(with.playedThrough()) << with.summary();
    EXPECT_EQ(withStrangers.sentToPlayer, kLargestStrangerBytes + 1 + kValidLooking);
    EXPECT_EQ(withStrangers.sentFromServerAddress, kLargestStrangerBytes + 1 + kValidLooking);
    EXPECT_EQ(withStrangers.sentToServer, kLargestStrangerBytes + 1 + kValidLooking + kNames);

    // Everything the strangers sent the server, and nothing else, was ignored.
    EXPECT_EQ(alone.number("datagrams_ignored"), 0);
    EXPECT_EQ(with.number("ignored_other_senders"),
              static_cast<int64_t>(withStrangers.sentToServer));
    EXPECT_EQ(with.number("ignored_malformed"), 0);
    // The rest of the report, and the player's own output, are the same.
    for (const auto& [key, value] : alone.json) {
        if (key == "client" || key == "datagrams_ignored" || key == "ignored_other_senders")
            continue;
        EXPECT_EQ(with.json.count(key) ? with.json.at(key) : "(missing)", value) << key;
    }
    EXPECT_EQ(with.json.size(), alone.json.size());
    EXPECT_EQ(with.err, alone.err);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Strangers, testing::Values(1, 2));

}  // namespace
}  // namespace fels::matches
