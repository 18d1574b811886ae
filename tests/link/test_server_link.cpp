// ServerLink's operations called in this process against loopback sockets: the name datagram,
// and how receiveNewestFrame drains a queue that mixes frames with datagrams from strangers.
// The failures that end the process are tested on the built program (test_felsbot).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "link/frame_drain.h"
#include "link/player.h"
#include "link/server_link.h"
#include "tests/link/loopback.h"

// server_link.cpp runs the frame loop on the player's global control object.
AIControl aiControl;

namespace {

using loopback::frameDatagram;
using loopback::kWaitMs;
using loopback::UdpSocket;

constexpr uint8_t kSentinelFrame = 0xEE;
constexpr uint8_t kPing = 0x33;  // the echo of the queued frames unless a case says otherwise

// The player's side: a non-blocking socket on a loopback address and a ServerLink on it.
struct PlayerSide {
    explicit PlayerSide(uint32_t server) : socket(loopback::address(1), 0) {
        fcntl(socket.fd(), F_SETFL, O_NONBLOCK);
        link.sock = socket.fd();
        link.serverAddress = server;
    }
    UdpSocket socket;
    ServerLink link{};
};

// Sends a sentinel frame from `server` if the test has not finished within kWaitMs, so a
// receive that waits when it should not fails the test instead of hanging it.
class Watchdog {
  public:
    Watchdog(const UdpSocket& server, const sockaddr_in& player)
        : thread_([this, &server, player] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                  [this] { return finished_; })) {
                  server.sendTo(frameDatagram(kSentinelFrame, 0), player);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

TEST(ServerLinkSend, NameDatagramGoesToServerPort) {
    UdpSocket server(41);
    ASSERT_GE(server.fd(), 0);
    PlayerSide player(server.address());
    player.link.sendName();
    const auto d = server.receive(kWaitMs);
    ASSERT_TRUE(d);
    std::vector<uint8_t> expected{'z', 'q', 'n', 'a', 'm', 'e', 'f', 'e', 'l', 's', 'b', 'o', 't'};
    expected.resize(38, 0);
    EXPECT_EQ(d->bytes, expected);
}

enum class From { kServer, kServerOtherPort, kStranger };

struct Queued {
    From from;
    uint8_t frameNumber;
    size_t size = 1026;
    uint8_t ping = kPing;
};

struct DrainCase {
    std::string name;
    int octet;
    std::vector<Queued> queue;
    uint8_t expectedFrame;
    uint8_t expectedPing = kPing;
};

void PrintTo(const DrainCase& c, std::ostream* os) {
    *os << c.name;
}

class Drain : public testing::TestWithParam<DrainCase> {};

struct DrainOutcome {
    FramePacket packet;
    bool leftQueued;
    std::chrono::nanoseconds took;
};

// Queues the case's datagrams, then drains them once.
DrainOutcome drainOnce(const DrainCase& c) {
    UdpSocket server(c.octet);
    UdpSocket serverOtherPort(server.address(), 0);
    UdpSocket stranger(loopback::strangerAddress(server.address()), 0);
    PlayerSide player(server.address());
    const sockaddr_in to = player.socket.local();

    for (const Queued& q : c.queue) {
        const UdpSocket& s = q.from == From::kServer            ? server
                             : q.from == From::kServerOtherPort ? serverOtherPort
                                                                : stranger;
        // The display list is filled with the frame number so a frame can be told whole.
        s.sendTo(frameDatagram(q.frameNumber, q.ping, q.size, q.frameNumber), to);
    }
    EXPECT_TRUE(player.socket.waitQueued(static_cast<int>(c.queue.size())));

    DrainOutcome out;
    std::memset(&out.packet, 0, sizeof out.packet);
    {
        Watchdog watchdog(server, to);
        const auto start = std::chrono::steady_clock::now();
        player.link.receiveNewestFrame(out.packet);
        out.took = std::chrono::steady_clock::now() - start;
    }
    out.leftQueued = player.socket.receive(0).has_value();
    return out;
}

// Everything is queued before the call, so the call must return without waiting, holding the
// newest frame from the server (its address and port), and leave nothing queued. A drain that
// lasted kMaxDrainNs may have been cut short as the link means it to be (the machine took the
// core away mid-drain): that attempt proves nothing and the case runs again. One that waited
// for the watchdog is a failure at once.
TEST_P(Drain, KeepsNewestServerFrame) {
    const DrainCase& c = GetParam();
    constexpr int kAttempts = 10;
    const auto cutShort = [](const DrainOutcome& o) {
        return o.took >= std::chrono::nanoseconds(kMaxDrainNs) &&
               o.took < std::chrono::milliseconds(kWaitMs);
    };
    DrainOutcome out = drainOnce(c);
    for (int attempt = 1; attempt < kAttempts && cutShort(out); ++attempt) out = drainOnce(c);
    SCOPED_TRACE("the last drain took " + std::to_string(out.took.count()) + " ns");
    EXPECT_EQ(out.packet.frameNumber, c.expectedFrame);
    EXPECT_EQ(out.packet.ping, c.expectedPing);
    EXPECT_EQ(std::vector<uint8_t>(out.packet.vectorRam, out.packet.vectorRam + 1024),
              std::vector<uint8_t>(1024, c.expectedFrame));
    EXPECT_FALSE(out.leftQueued) << "datagrams left queued";
}

constexpr From S = From::kServer;
constexpr From P = From::kServerOtherPort;
constexpr From X = From::kStranger;

INSTANTIATE_TEST_SUITE_P(
    Cases, Drain,
    testing::Values(
        DrainCase{"OneFrame", 42, {{S, 5}}, 5},
        DrainCase{"ThreeFramesNewestWins", 43, {{S, 5}, {S, 6}, {S, 7}}, 7},
        DrainCase{"StrangerBeforeFrame", 44, {{X, 9}, {S, 5}}, 5},
        // The stranger read last must not overwrite the frame in hand.
        DrainCase{"StrangerAfterFrame", 45, {{S, 5}, {X, 9}}, 5},
        DrainCase{"ShortStrangerAfterFrame", 46, {{S, 5}, {X, 9, 1000}}, 5},
        DrainCase{"LongStrangerAfterFrame", 47, {{S, 5}, {X, 9, 2000}}, 5},
        DrainCase{"StrangersAroundFrames", 48, {{X, 8}, {S, 5}, {X, 9}, {S, 6}, {X, 1, 10}}, 6},
        // Another port of the server's address is a stranger too: its frames are dropped, and
        // so are its short datagrams, before and after a frame.
        DrainCase{"ServerAddressOtherPort", 49, {{S, 5}, {P, 6}}, 5},
        DrainCase{"ShortFromOtherPortAfterFrame", 52, {{S, 5}, {P, 6, 1000}}, 5},
        DrainCase{"OtherPortBeforeFrame", 53, {{P, 6, 1}, {P, 7}, {S, 5}, {P, 8, 0}}, 5},
        // A longer datagram is cut to the frame; bytes beyond 1026 are lost.
        DrainCase{"LongFrameAccepted", 50, {{S, 5}, {S, 6, 2000}}, 6},
        // The newest frame stays, not the last one read: a swapped pair, a copy, across the
        // wrap; an older number with a newer echo was sent later (a run of lost frames).
        DrainCase{"SwappedPairKeepsTheNewer", 54, {{S, 6}, {S, 5}}, 6},
        DrainCase{"CopyThenOlder", 55, {{S, 5}, {S, 5}, {S, 4}}, 5},
        DrainCase{"AcrossTheWrap", 56, {{S, 254}, {S, 0}, {S, 255}}, 0},
        DrainCase{"OlderNumberNewerEcho", 57, {{S, 10}, {S, 9, 1026, 0x34}}, 9, 0x34}),
    [](const testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

std::atomic<int> interruptions{0};
void countInterruption(int) {
    ++interruptions;
}

// Whether thread `tid` of this process sleeps in select (or pselect6, through which the C
// library may implement it) on `nfds` descriptors. The kernel shows a thread's system call
// only while the thread is not running.
bool sleepsInSelect(pid_t tid, int nfds) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number, firstArgument;
    if (!(in >> number >> firstArgument) || number == "running") return false;
    const long call = std::strtol(number.c_str(), nullptr, 10);
    bool isSelect = call == SYS_pselect6;
#ifdef SYS_select
    isSelect = isSelect || call == SYS_select;
#endif
    return isSelect && std::strtol(firstArgument.c_str(), nullptr, 16) == nfds;
}

// Polls `done` until it holds, for at most kWaitMs.
template <class Done>
bool within(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A signal cuts the wait short with no datagram queued: the link goes back to waiting and
// returns the frame that arrives later. The signal goes out only once the receiving thread
// sleeps in its wait, and the frame only once the handler has run and the thread sleeps in
// its wait again, so the wake-up without data is taken every time.
TEST(ServerLinkReceive, WakeUpWithoutDataWaitsAgain) {
    interruptions = 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = countInterruption;  // no SA_RESTART: select returns with EINTR
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    UdpSocket server(51);
    PlayerSide player(server.address());
    const sockaddr_in to = player.socket.local();
    const pthread_t receiver = pthread_self();
    const pid_t receiverTid = gettid();
    const int nfds = player.socket.fd() + 1;
    std::atomic<bool> sawFirstWait{false}, sawSecondWait{false};
    std::thread sender([&] {
        sawFirstWait = within([&] { return sleepsInSelect(receiverTid, nfds); });
        pthread_kill(receiver, SIGUSR1);
        // The handler runs as the thread leaves the interrupted wait; the wait it sleeps in
        // after that is the next one.
        sawSecondWait = within([&] { return interruptions.load() == 1; }) &&
                        within([&] { return sleepsInSelect(receiverTid, nfds); });
        server.sendTo(frameDatagram(5, 1), to);
    });
    FramePacket packet;
    player.link.receiveNewestFrame(packet);
    sender.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(sawFirstWait);
    EXPECT_TRUE(sawSecondWait);
    EXPECT_EQ(interruptions.load(), 1);
    EXPECT_EQ(packet.frameNumber, 5);
    EXPECT_EQ(packet.ping, 1);
}

// A queue that never runs dry: one stranger's datagram first, then `serverEvery`-th datagram a
// frame from the server numbered by its read, the rest strangers' frames. A drain must end by
// itself, with the newest server frame it read. Past kRunaway reads it fails, so that a drain
// without a bound ends the test instead of hanging it.
struct EndlessQueue {
    uint32_t server;
    int serverEvery;
    int reads = 0;
    static constexpr int kRunaway = 100'000;

    void wait() {}
    ssize_t receive(void* buffer, size_t size, sockaddr_in& from, socklen_t& fromLength) {
        if (++reads > kRunaway) {
            errno = ECONNREFUSED;
            return -1;
        }
        const bool fromServer = reads > 1 && (reads - 2) % serverEvery == 0;
        std::memset(&from, 0, sizeof from);
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = fromServer ? server : loopback::strangerAddress(server);
        from.sin_port = htons(fromServer ? kServerPort : 40000);
        fromLength = sizeof from;
        const auto d = frameDatagram(static_cast<uint8_t>(reads), kPing);
        std::memcpy(buffer, d.data(), std::min(size, d.size()));
        return static_cast<ssize_t>(d.size());
    }
    bool pending() const { return true; }
};

TEST(ServerLinkReceive, AFloodCannotHoldTheDrain) {
    struct Case {
        int serverEvery;
        uint8_t newest;  // the last server frame among the reads a drain may make
    };
    // Reads 2 .. 1 + kMaxDrainDatagrams come after the first frame (read 2).
    const Case cases[] = {{1, static_cast<uint8_t>(1 + kMaxDrainDatagrams)},
                          {1000, 2},
                          {100, static_cast<uint8_t>(2 + 200)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverEvery);
        EndlessQueue queue{loopback::address(58), c.serverEvery};
        FramePacket packet;
        ASSERT_EQ(drainNewestFrame(queue, queue.server, packet), DrainResult::Frame);
        EXPECT_EQ(queue.reads, 1 + kMaxDrainDatagrams);
        EXPECT_EQ(packet.frameNumber, c.newest);
    }
}

}  // namespace
