// Strangers on the network: while felsbot plays felsserver, another loopback address sends the
// player and the server thousands of datagrams of every size from 0 to 2000 bytes, frames and
// keys datagrams that look valid among them, and another port of the server's own address sends
// the player the same kinds of datagrams (short ones that a player taking them for the server's
// would die of, and frames). Lockstep makes a match depend on nothing but its seed and the keys,
// so the report must be the one of the same match without strangers, apart from the server's
// count of what it ignored, which must be exactly what the strangers sent it.
//
// The match is held while the strangers send, so that it cannot end first however fast the
// player is, and each batch is read before the next is sent, so that no receive buffer
// overflows however loaded the machine is. The player's standard output (the server's standard
// error, on which the server writes nothing during a good match) is a pipe that the test
// fills before the match: the player stops on its first report, at the first frame, before it
// answers, and the server, waiting for the answer, reads what the strangers send it. Then the
// server is stopped (SIGSTOP) and the pipe is read: the player goes on to wait for its next
// frame, reading what the strangers send it meanwhile. Once all is read, the server goes on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "tests/matches/match_runner.h"
#include "tests/server/free_address.h"

extern char** environ;

namespace fels::matches {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A five-minute match; the strangers are done in its first frame, so any length would do.
constexpr int kFrames = 18000;
constexpr size_t kLargestStrangerBytes = 2000;
constexpr int kValidLooking = 300;  // frames to the player, keys datagrams to the server
constexpr int kNames = 50;          // name datagrams to the server
// Datagrams sent before the receiver must have read them all: 16 of the largest take some
// 70 KB of a receive buffer, a third of Linux's default.
constexpr size_t kBatchDatagrams = 16;
// Both runs get these, so that the server waits for a stopped player instead of counting its
// answer late or giving up: the strangers take a fraction of a second, under load a few.
constexpr int kPatienceMs = 120'000;
// The longest wait for anything the test waits on; a wait that runs out fails the test.
constexpr auto kWaitLimit = 30s;
constexpr auto kPollInterval = 200us;
constexpr auto kMatchTimeout = 240s;
// Loopback net of the strangers' own address, apart from every test server's.
constexpr int kStrangerNet = 99;

const std::vector<std::string> kPatience = {"--late-ms", std::to_string(kPatienceMs), "--abort-ms",
                                            std::to_string(kPatienceMs)};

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
    uint64_t droppedByServer = 0;      // for want of room in its receive buffer
    uint64_t droppedByPlayer = 0;
    std::string failure;
    int net = 0;  // of the address the server was given
};

// Polls `done` until it holds or kWaitLimit has passed; false then.
bool waitUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// Sends `datagrams` from `sock` to `to` in batches, each read by the process `reader` before
// the next goes out (its socket's queue empty). Counts what was sent in `sent`.
bool sendInBatches(int sock, const sockaddr_in& to, const std::vector<const Datagram*>& datagrams,
                   int reader, size_t& sent, std::string& failure) {
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const std::vector<uint8_t>& d = datagrams[i]->bytes;
        if (sendto(sock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(d.size()))
            ++sent;
        if ((i + 1) % kBatchDatagrams != 0 && i + 1 != datagrams.size()) continue;
        if (!waitUntil([&] {
                const auto s = udpSocketOf(reader);
                return s && s->queuedBytes == 0;
            })) {
            failure = "the strangers' datagrams were not read";
            return false;
        }
    }
    return true;
}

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
    std::vector<std::string> args = {
        "--bind",   test::dotted(address),   "--seed",    std::to_string(seed),
        "--frames", std::to_string(kFrames), "--continue"};
    args.insert(args.end(), kPatience.begin(), kPatience.end());
    args.insert(args.end(), {"--json", (dir / "json").string(), "--run-player", FELSBOT_PATH});
    std::vector<char*> argv;
    std::string program = FELSSERVER_PATH;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Standard error: a pipe of one page, full before anyone writes to it.
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        run.failure = "pipe";
        return run;
    }
    const int pipeBytes = fcntl(errPipe[1], F_SETPIPE_SZ, 4096);
    fcntl(errPipe[1], F_SETFL, O_NONBLOCK);
    size_t filler = 0;
    const std::vector<char> fill(static_cast<size_t>(std::max(pipeBytes, 1)), '#');
    for (ssize_t n; (n = write(errPipe[1], fill.data(), fill.size())) > 0;)
        filler += static_cast<size_t>(n);
    fcntl(errPipe[1], F_SETFL, 0);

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
    // Reads standard error to its end, the filler left out; started when the player may go on.
    std::string err;
    std::thread errReader;
    auto readErr = [&] {
        errReader = std::thread([&err, &filler, fd = errPipe[0]] {
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
                const size_t skip = std::min(filler, static_cast<size_t>(n));
                filler -= skip;
                err.append(buf + skip, static_cast<size_t>(n) - skip);
            }
        });
    };

    int status = 0;
    bool exited = false;
    auto serverExited = [&] {
        if (!exited && waitpid(server, &status, WNOHANG) == server) exited = true;
        return exited;
    };
    // The player and both sockets; the server may also stop at once (its address is taken).
    std::optional<int> player;
    std::optional<UdpSocketState> playerSocket, serverSocket;
    waitUntil([&] {
        if (serverExited()) return true;
        if (!player) player = childOf(server);
        if (player && !playerSocket) playerSocket = udpSocketOf(*player);
        if (!serverSocket) serverSocket = udpSocketOf(server);
        return playerSocket && serverSocket;
    });

    if (exited) {
        run.failure = "felsserver ended before the strangers began";
    } else if (!playerSocket || !serverSocket) {
        run.failure = "cannot find the player's or the server's socket";
    } else {
        std::vector<const Datagram*> toPlayer, toServer, besideServer;
        const std::vector<Datagram> datagrams = strangerDatagrams(static_cast<uint32_t>(seed));
        for (const Datagram& d : datagrams)
            (d.route == Route::StrangerToServer   ? toServer
             : d.route == Route::StrangerToPlayer ? toPlayer
                                                  : besideServer)
                .push_back(&d);
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The server's own address, from a port of the system's choosing.
        const int sameAddress = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in serverSide{};
        serverSide.sin_family = AF_INET;
        serverSide.sin_addr.s_addr = htonl(address);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(test::loopbackAddress(kStrangerNet, octet));
        sockaddr_in playerAt{};
        playerAt.sin_family = AF_INET;
        playerAt.sin_port = htons(playerSocket->port);
        playerAt.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in serverAt{};
        serverAt.sin_family = AF_INET;
        serverAt.sin_port = htons(kServerPort);
        serverAt.sin_addr.s_addr = htonl(address);
        int stopped = 0;
        if (::bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
            ::bind(sameAddress, reinterpret_cast<sockaddr*>(&serverSide), sizeof serverSide) != 0) {
            run.failure = "cannot bind the strangers";
        } else if (sendInBatches(sock, serverAt, toServer, server, run.sentToServer, run.failure)) {
            // The server waits for the player's first answer; stopped, it holds the match
            // while the player goes on to wait for the next frame.
            kill(server, SIGSTOP);
            if (waitpid(server, &stopped, WUNTRACED) != server || !WIFSTOPPED(stopped)) {
                run.failure = "felsserver did not stop";
                status = stopped;
                exited = true;
            } else {
                readErr();
                if (sendInBatches(sock, playerAt, toPlayer, *player, run.sentToPlayer, run.failure))
                    sendInBatches(sameAddress, playerAt, besideServer, *player,
                                  run.sentFromServerAddress, run.failure);
                if (const auto s = udpSocketOf(server)) run.droppedByServer = s->dropped;
                if (const auto s = udpSocketOf(*player)) run.droppedByPlayer = s->dropped;
                kill(server, SIGCONT);
            }
        }
        close(sock);
        close(sameAddress);
    }
    if (!errReader.joinable()) readErr();

    const auto end = std::chrono::steady_clock::now() + kMatchTimeout;
    while (!serverExited()) {
        if (!run.failure.empty() || std::chrono::steady_clock::now() > end) {
            if (player) kill(*player, SIGKILL);
            kill(server, SIGKILL);
            waitpid(server, &status, 0);
            exited = true;
            if (run.failure.empty()) run.failure = "the match did not end";
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    errReader.join();
    close(errPipe[0]);
    run.outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    std::vector<std::string> args = {"--seed", std::to_string(seed), "--frames",
                                     std::to_string(kFrames), "--continue"};
    args.insert(args.end(), kPatience.begin(), kPatience.end());
    const MatchOutcome alone = runMatches(plan, {args}).front();
    t.join();
    const MatchOutcome& with = withStrangers.outcome;
    ASSERT_TRUE(withStrangers.failure.empty()) << withStrangers.failure << "; " << with.summary();
    ASSERT_TRUE(alone.playedThrough()) << alone.summary();
    ASSERT_TRUE(with.playedThrough()) << with.summary();
    EXPECT_EQ(withStrangers.droppedByPlayer, 0u);
    EXPECT_EQ(withStrangers.droppedByServer, 0u);
    EXPECT_EQ(withStrangers.sentToPlayer, kLargestStrangerBytes + 1 + kValidLooking);
    EXPECT_EQ(withStrangers.sentFromServerAddress, kLargestStrangerBytes + 1 + kValidLooking);
    EXPECT_EQ(withStrangers.sentToServer, kLargestStrangerBytes + 1 + kValidLooking + kNames);

    // Everything the strangers sent the server, and nothing else, was ignored.
    EXPECT_EQ(alone.number("datagrams_ignored"), 0);
    EXPECT_EQ(with.number("ignored_other_senders"),
              static_cast<int64_t>(withStrangers.sentToServer));
    EXPECT_EQ(with.number("ignored_malformed"), 0);
    // The rest of the report, and the player's own output, are the same; where and how long
    // each ran is the run's, not the match's.
    for (const auto& [key, value] : alone.json) {
        if (key == "client" || key == "datagrams_ignored" || key == "ignored_other_senders" ||
            key == "server" || key == "player_command" || key == "wall_seconds" ||
            key == "player_stopped")
            continue;
        EXPECT_EQ(with.json.count(key) ? with.json.at(key) : "(missing)", value) << key;
    }
    EXPECT_EQ(with.json.size(), alone.json.size());
    EXPECT_EQ(with.err, alone.err);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Strangers, testing::Values(1, 2));

}  // namespace
}  // namespace fels::matches
