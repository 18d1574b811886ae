#include "view/live.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/game/game.h"
#include "tests/support/loopback_block.h"
#include "view/encode.h"
#include "view/render.h"

namespace fels::view {
namespace {

using namespace std::chrono_literals;

TEST(LiveAddress, HostAndPortOrABarePortOnLoopback) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"8081", true, "127.0.0.1", 8081},
        {"127.0.0.9:0", true, "127.0.0.9", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"localhost:8080", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},
        {"", false, "", 0},
        {"1.2.3:80", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host = "unset";
        int port = -1;
        EXPECT_EQ(parseViewAddress(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

std::vector<uint8_t> base64Decode(const std::string& text) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v = ch >= 'A' && ch <= 'Z'   ? ch - 'A'
                : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
                : ch >= '0' && ch <= '9' ? ch - '0' + 52
                : ch == '+'              ? 62
                : ch == '/'              ? 63
                                         : -1;
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

// Reads a live stream the way the page does: events of base64 records, the tokens it sends
// back, and the end event.
class Watcher {
  public:
    explicit Watcher(const std::string& host, int port)
        : thread_([this, host, port] {
              httplib::Client client(host, port);
              httplib::Client back(host, port);
              client.set_read_timeout(10, 0);
              const auto result = client.Get("/frames", [&](const char* data, size_t n) {
                  std::vector<std::string> tokens;
                  std::unique_lock lock(mutex_);
                  pending_.append(data, n);
                  for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
                      std::string event = pending_.substr(0, end);
                      pending_.erase(0, end + 2);
                      if (event.find("event: end") != std::string::npos) ended_ = true;
                      size_t at = event.find("data: ");
                      if (at == std::string::npos || ended_) continue;
                      if (event.rfind("event: seen", 0) == 0) {
                          tokens.push_back(event.substr(at + 6));
                          continue;
                      }
                      auto bytes = base64Decode(event.substr(at + 6));
                      std::span<const uint8_t> in(bytes);
                      FrameInfo info;
                      std::vector<Segment> segs;
                      while (decoder_.next(in, info, segs) == FrameDecoder::Status::Frame) {
                          frames_.push_back(info);
                          segments_.push_back(segs);
                      }
                  }
                  changed_.notify_all();
                  lock.unlock();
                  // Sent back without the lock, so that no one waits on it meanwhile.
                  int answered = 0;
                  for (const std::string& t : tokens) {
                      const auto answer = back.Get("/seen?" + t);
                      answered += answer && answer->status == 204 ? 1 : 0;
                  }
                  lock.lock();
                  seenAnswered_ += answered;
                  return !ended_ && !leaving_;
              });
              std::lock_guard lock(mutex_);
              status_ = result ? result->status : -1;
              closed_ = true;
              changed_.notify_all();
          }) {}
    // Leaves the stream at the next data that comes, or when it ends.
    ~Watcher() {
        {
            std::lock_guard lock(mutex_);
            leaving_ = true;
        }
        thread_.join();
    }

    // Waits (at most 5 s) until a frame of at least `index` arrived; false on timeout.
    bool waitFor(uint32_t index) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s,
                                 [&] {
                                     return closed_ ||
                                            (!frames_.empty() && frames_.back().index >= index);
                                 }) &&
               !frames_.empty() && frames_.back().index >= index;
    }
    bool waitClosed() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return closed_; });
    }
    std::vector<FrameInfo> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::vector<Segment>> segments() {
        std::lock_guard lock(mutex_);
        return segments_;
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // Tokens sent back and taken.
    int seenAnswered() {
        std::lock_guard lock(mutex_);
        return seenAnswered_;
    }
    // The stream's HTTP status once it is closed; -1 before, or without an answer.
    int status() {
        std::lock_guard lock(mutex_);
        return status_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    FrameDecoder decoder_;
    std::vector<FrameInfo> frames_;
    std::vector<std::vector<Segment>> segments_;
    bool ended_ = false;
    bool closed_ = false;
    int status_ = -1;
    int seenAnswered_ = 0;
    bool leaving_ = false;
    std::thread thread_;
};

// A receive buffer that a stream fills within a few hundred frames (bytes; the kernel doubles
// it).
constexpr int kSmallReceiveBuffer = 4096;

// A client socket of the test's own, for requests no HTTP library would send.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }

    void sendAll(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<size_t>(n);
        }
    }
    // Everything the server sends until it closes the connection (at most 20 s).
    std::string readUntilClosed() {
        std::string out;
        char buf[4096];
        while (wait(20000)) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
        ADD_FAILURE() << "the server did not close the connection";
        return out;
    }
    // Whether the server has neither closed the connection nor sent anything.
    bool open() { return !wait(0); }
    int fd() const { return fd_; }
    // Reads (and drops) what the server sent until it closes the connection or resets it;
    // false when it is still open at `deadline`.
    bool closedByServer(std::chrono::steady_clock::time_point deadline) {
        char buf[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!wait(static_cast<int>(std::max<int64_t>(0, left.count())))) return false;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }

  private:
    bool wait(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    int fd_;
};

Socket connectTo(const std::string& host, int port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    return Socket(fd);
}

// Opens a stream and never reads it.
Socket requestFrames(const std::string& host, int port, int receiveBuffer = 0) {
    Socket s = connectTo(host, port, receiveBuffer);
    s.sendAll(std::string("GET /frames HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    return s;
}

// Address `octet` of the build tree's loopback block, where each test's live view listens.
std::string host(int octet) {
    return test::loopbackText(octet);
}

int portOf(const LiveView& live) {
    const std::string url = live.url();
    return std::stoi(url.substr(url.rfind(':') + 1));
}

// A match's frame clock, on an absolute schedule: by default far faster than real time, a frame
// every millisecond. It only sets the pace of the load; no outcome depends on it.
class Pace {
  public:
    explicit Pace(std::chrono::microseconds period = 1ms) : period_(period) {}
    void next() {
        due_ += period_;
        std::this_thread::sleep_until(due_);
    }

  private:
    std::chrono::microseconds period_;
    std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::now();
};

// The pace of a real match, 60 frames per second.
constexpr std::chrono::microseconds kMatchFrame{16667};

// When the checks that wait for the server to act give up: a failure, not a pace.
std::chrono::steady_clock::time_point giveUp() {
    return std::chrono::steady_clock::now() + 20s;
}

// Publishes frames on a thread of its own at the pace given until it goes out of scope.
class Publisher {
  public:
    explicit Publisher(std::function<void(int)> publishFrame,
                       std::chrono::microseconds period = 1ms)
        : thread_([this, publishFrame, period] {
              Pace pace(period);
              for (int n = 0; !done_; ++n) {
                  publishFrame(n);
                  pace.next();
              }
          }) {}
    ~Publisher() {
        done_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class LiveViewTest : public ::testing::Test {
  protected:
    // The frames of a real match, so the streams carry real segments.
    void SetUp() override {
        Game game(77, GameOptions{});
        for (int n = 0; n < 40; ++n) {
            game.writeDisplayList(lists_.emplace_back());
            infos_.push_back({game.frame(), 0x52, game.stats().score, game.ships()});
            game.step(0x52);
        }
    }
    void publish(LiveView& live, int from, int to) {
        for (int n = from; n < to; ++n) live.publish(infos_[n], lists_[n]);
    }
    std::vector<Segment> segmentsOf(int n) {
        std::vector<Segment> s;
        renderList(lists_[n], s);
        return s;
    }
    std::vector<DisplayList> lists_;
    std::vector<FrameInfo> infos_;
};

TEST_F(LiveViewTest, ServesThePageAndALateViewerJoinsWhereTheMatchIs) {
    LiveView live;
    std::string error;
    ASSERT_TRUE(live.start(host(61) + ":0", error)) << error;
    ASSERT_EQ(live.url().rfind("http://" + host(61) + ":", 0), 0u) << live.url();
    int port = std::stoi(live.url().substr(std::string("http://" + host(61) + ":").size()));

    httplib::Client client(host(61), port);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("\"mode\":\"live\""), std::string::npos);
    EXPECT_NE(page->body.find("<canvas"), std::string::npos);

    publish(live, 0, 10);
    {
        Watcher watcher(host(61), port);
        ASSERT_TRUE(watcher.waitFor(9));
        // Frames arrive in small groups, as a match publishes them, so none is skipped: the
        // next group goes out once the viewer has the last one.
        for (int n = 10; n < 40; n += 2) {
            publish(live, n, n + 2);
            ASSERT_TRUE(watcher.waitFor(static_cast<uint32_t>(n + 1))) << n;
        }
        ASSERT_TRUE(watcher.waitFor(39));
        live.stop();
        ASSERT_TRUE(watcher.waitClosed());
        EXPECT_TRUE(watcher.ended());

        auto frames = watcher.frames();
        auto segs = watcher.segments();
        ASSERT_EQ(frames.size(), 31u);
        for (size_t i = 0; i < frames.size(); ++i) {
            int n = static_cast<int>(9 + i);  // the first frame is the newest when it joined
            EXPECT_EQ(frames[i], infos_[n]);
            auto want = segmentsOf(n);
            ASSERT_EQ(segs[i].size(), want.size()) << n;
            for (size_t k = 0; k < want.size(); ++k) {
                EXPECT_NEAR(segs[i][k].x0, want[k].x0, 0.5 / kQuantPerUnit);
                EXPECT_NEAR(segs[i][k].y1, want[k].y1, 0.5 / kQuantPerUnit);
            }
        }
    }
}

TEST_F(LiveViewTest, AViewerWhoComesBeforeTheFirstFrameWaitsForIt) {
    LiveView live;
    std::string error;
    ASSERT_TRUE(live.start(host(68) + ":0", error)) << error;
    Watcher early(host(68), portOf(live));
    // Longer than a stream that sends no token back is given: it sends them back all along.
    const int tokens = static_cast<int>(kLiveSeenTimeout / kLiveSeenEvery) + 2;
    ASSERT_TRUE(
        live.waitUntil([&](const LiveStats&) { return early.seenAnswered() >= tokens; }, 20s));
    publish(live, 0, 3);
    EXPECT_TRUE(early.waitFor(2));
    EXPECT_EQ(live.stats().stalledDropped, 0u);
    live.stop();
    EXPECT_TRUE(early.waitClosed());
    EXPECT_TRUE(early.ended());
}

TEST_F(LiveViewTest, AViewerThatNeverReadsHoldsUpNeitherPublishNorStop) {
    LiveView live;
    std::string error;
    ASSERT_TRUE(live.start(host(62) + ":0", error)) << error;
    const int port = portOf(live);
    Socket stalled = requestFrames(host(62), port, kSmallReceiveBuffer);
    ASSERT_TRUE(live.waitUntil([](const LiveStats& s) { return s.streams == 1; }, 10s));

    // Publishing and stopping run on a thread of their own that must end: a publish that
    // waited for the browser would never get through, since the browser takes nothing.
    auto work = std::async(std::launch::async, [&] {
        Pace pace;
        for (int round = 0;
             !live.waitUntil([](const LiveStats& s) { return s.stalledDropped > 0; }, 0ms) &&
             round < 20000;
             ++round) {
            publish(live, round % 40, round % 40 + 1);
            pace.next();
        }
        live.stop();
    });
    ASSERT_EQ(work.wait_for(30s), std::future_status::ready) << "publish or stop waits";
    EXPECT_EQ(live.stats().stalledDropped, 1u);
    EXPECT_TRUE(stalled.closedByServer(giveUp()));
}

TEST_F(LiveViewTest, RequestsWithABodyAreRefusedBeforeTheBodyIsRead) {
    LiveView live;
    std::string error;
    ASSERT_TRUE(live.start(host(64) + ":0", error)) << error;
    const int port = portOf(live);
    struct Case {
        std::string head;    // request line and headers, with the empty line
        size_t bodyBytes;    // sent after the head; the rest of any body is never sent
        const char* status;  // expected status line
    };
    const Case cases[] = {
        // A gigabyte announced: the answer comes with 64 KB of it sent.
        {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n", 65536,
         "HTTP/1.1 413"},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 0, "HTTP/1.1 413"},
        {"GET /frames HTTP/1.1\r\nHost: x\r\ncontent-length: 5\r\n\r\n", 5, "HTTP/1.1 413"},
        {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 0, "HTTP/1.1 404"},
        {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 0, "HTTP/1.1 405"},
        {"BREW\r\n\r\n", 0, "HTTP/1.1 400"},
        {"GET / HTTP/1.1\r\nX: " + std::string(kLiveMaxRequestBytes, 'x'), 0, "HTTP/1.1 431"},
        {"HEAD /?frame=3 HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 0, "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 40));
        Socket sock = connectTo(host(64), port);
        sock.sendAll(c.head + std::string(c.bodyBytes, 'b'));
        const std::string answer = sock.readUntilClosed();
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 80);
    }
    // Nothing is left open once the clients have gone.
    EXPECT_TRUE(live.waitUntil([](const LiveStats& s) { return s.connections == 0; }, 10s));
}

TEST_F(LiveViewTest, SlowRequestsHoldUpNeitherThePageNorTheServer) {
    LiveView live;
    std::string error;
    ASSERT_TRUE(live.start(host(65) + ":0", error)) << error;
    const int port = portOf(live);
    // Far more requests that never end than a server with a thread for each could serve.
    constexpr int kSlow = 40;
    std::vector<Socket> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(connectTo(host(65), port));
        slow.back().sendAll("GET / HTTP/1.1\r\nHost: x\r\n");
    }
    ASSERT_TRUE(live.waitUntil([](const LiveStats& s) { return s.connections == kSlow; }, 10s));
    Socket page = connectTo(host(65), port);
    page.sendAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = page.readUntilClosed();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 80);
    EXPECT_NE(answer.find("<canvas"), std::string::npos);
    // The page came while every slow request was still waiting.
    for (Socket& s : slow) EXPECT_TRUE(s.open());
    EXPECT_EQ(live.stats().timedOut, 0u);
    // They are dropped once their time is up.
    const auto deadline = giveUp();
    for (Socket& s : slow) EXPECT_TRUE(s.closedByServer(deadline));
    EXPECT_EQ(live.stats().timedOut, static_cast<uint64_t>(kSlow));

    // With every connection taken by slow requests, a new one takes the oldest one's place.
    for (int i = 0; i < kLiveMaxConnections; ++i) {
        slow.push_back(connectTo(host(65), port));
        slow.back().sendAll("GET / HTTP/1.1\r\n");
    }
    ASSERT_TRUE(live.waitUntil(
        [](const LiveStats& s) { return s.connections == kLiveMaxConnections; }, 10s));
    Socket late = connectTo(host(65), port);
    late.sendAll("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(late.readUntilClosed().rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(LiveViewTest, ViewersThatNeverReadAreCutOffAndMakeRoomForOnesThatDo) {
    // More viewers that never read than the old limit of viewers let in: a reader still gets
    // frames at once.
    {
        LiveView live;
        std::string error;
        ASSERT_TRUE(live.start(host(66) + ":0", error)) << error;
        const int port = portOf(live);
        Publisher publisher([&](int n) { publish(live, n % 40, n % 40 + 1); });
        std::vector<Socket> stalled;
        for (int i = 0; i < 32; ++i) stalled.push_back(requestFrames(host(66), port));
        ASSERT_TRUE(live.waitUntil([](const LiveStats& s) { return s.streams == 32; }, 10s));
        Watcher reader(host(66), port);
        EXPECT_TRUE(reader.waitFor(1)) << "status " << reader.status();
    }
    // Every place taken by viewers that never read, at the pace of a real match: their kernels
    // take all of it for many minutes, far more than a send budget, so only the tokens tell.
    // They are cut off, and a reader that comes gets in and stays.
    LiveView live;
    std::string error;
    ASSERT_TRUE(live.start(host(67) + ":0", error)) << error;
    const int port = portOf(live);
    Publisher publisher([&](int n) { publish(live, n % 40, n % 40 + 1); }, kMatchFrame);
    std::vector<Socket> stalled;
    for (int i = 0; i < kLiveMaxClients; ++i) stalled.push_back(requestFrames(host(67), port));
    ASSERT_TRUE(
        live.waitUntil([](const LiveStats& s) { return s.streams == kLiveMaxClients; }, 10s));
    ASSERT_TRUE(live.waitUntil([](const LiveStats& s) { return s.stalledDropped > 0; }, 20s));
    Watcher reader(host(67), port);
    EXPECT_TRUE(reader.waitFor(1)) << "status " << reader.status();
    const uint64_t all = kLiveMaxClients;
    ASSERT_TRUE(live.waitUntil([&](const LiveStats& s) { return s.stalledDropped >= all; }, 20s))
        << live.stats().stalledDropped;
    const auto deadline = giveUp();
    for (Socket& s : stalled) EXPECT_TRUE(s.closedByServer(deadline));
    // The reader, which sends its tokens back, outlasts them all: it sends back more tokens
    // than come in the time a stream without them is given.
    const int tokens = static_cast<int>(kLiveSeenTimeout / kLiveSeenEvery) + 2;
    ASSERT_TRUE(
        live.waitUntil([&](const LiveStats&) { return reader.seenAnswered() >= tokens; }, 20s));
    EXPECT_EQ(live.stats().streams, 1);
    EXPECT_EQ(live.stats().stalledDropped, all);
}

// The status a request for `target` gets, on a connection of its own (-1: no answer in 5 s).
int statusOf(const std::string& host, int port, const std::string& target) {
    Socket s = connectTo(host, port);
    s.sendAll("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = s.readUntilClosed();
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : -1;
}

// A viewer that reads its stream at a fixed rate below the stream's, through a small receive
// buffer, decodes every frame and sends back every token it reads, until it has read `bytes`.
// The rate is kept on the reader's own clock, catching up after a pause; a loaded machine that
// holds back the live view only makes the reading take longer, up to giveUp().
struct SlowReading {
    std::vector<uint32_t> frames;  // the indexes of the frames decoded, in order
    int tokensTaken = 0;
    int tokensRefused = 0;
    bool badData = false;
    bool closedByServer = false;
    size_t bytesRead = 0;
    LiveStats stats;  // the live view's, as the reader ends, its stream still open
};

SlowReading readSlowly(const LiveView& live, const std::string& host, int port,
                       size_t bytesPerSecond, size_t bytes) {
    SlowReading r;
    Socket stream = requestFrames(host, port, kSmallReceiveBuffer);
    FrameDecoder decoder;
    std::string pending;
    constexpr auto kTick = 10ms;
    const size_t perTick = bytesPerSecond * kTick.count() / 1000;
    const auto end = giveUp();
    Pace pace(kTick);
    while (r.bytesRead < bytes && std::chrono::steady_clock::now() < end && !r.closedByServer) {
        pace.next();
        std::string got(std::min(perTick, bytes - r.bytesRead), '\0');
        const ssize_t n = ::recv(stream.fd(), got.data(), got.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) r.closedByServer = true;
        if (n <= 0) continue;
        r.bytesRead += static_cast<size_t>(n);
        pending.append(got.data(), static_cast<size_t>(n));
        for (size_t at; (at = pending.find("\n\n")) != std::string::npos;) {
            const std::string event = pending.substr(0, at);
            pending.erase(0, at + 2);
            const size_t data = event.find("data: ");
            if (data == std::string::npos) continue;
            if (event.rfind("event: seen", 0) == 0) {
                const int status = statusOf(host, port, "/seen?" + event.substr(data + 6));
                (status == 204 ? r.tokensTaken : r.tokensRefused) += 1;
                continue;
            }
            if (event.find("event: ") != std::string::npos) continue;
            const auto bytes = base64Decode(event.substr(data + 6));
            std::span<const uint8_t> in(bytes);
            FrameInfo info;
            std::vector<Segment> segs;
            FrameDecoder::Status st;
            while ((st = decoder.next(in, info, segs)) == FrameDecoder::Status::Frame) {
                r.frames.push_back(info.index);
            }
            r.badData = r.badData || st == FrameDecoder::Status::Bad;
        }
    }
    r.stats = live.stats();
    return r;
}

TEST_F(LiveViewTest, ASlowReaderMissesFramesWithinItsBudgetAndKeepsItsPlace) {
    LiveView live;
    std::string error;
    ASSERT_TRUE(live.start(host(69) + ":0", error)) << error;
    const int port = portOf(live);
    // A frame every millisecond (some 100 KB/s of stream) to a reader that takes 12 KB/s: far
    // less than the frames between two tokens of time each half second.
    Publisher publisher([&](int n) {
        FrameInfo info = infos_[n % 40];
        info.index = static_cast<uint32_t>(n);
        live.publish(info, lists_[n % 40]);
    });
    // Six seconds of reading at its rate.
    constexpr size_t kRate = 12 * 1024;
    const SlowReading r = readSlowly(live, host(69), port, kRate, 6 * kRate);
    const LiveStats& stats = r.stats;
    EXPECT_FALSE(r.closedByServer);
    EXPECT_EQ(r.bytesRead, 6 * kRate) << "the stream gave too little in 20 s";
    EXPECT_EQ(stats.stalledDropped, 0u);
    EXPECT_EQ(stats.streams, 1);
    // Every token it read was honoured, however long it waited behind the backlog.
    EXPECT_EQ(r.tokensRefused, 0);
    EXPECT_GT(r.tokensTaken, 6);
    // It missed frames, whole ones: what it got decodes, in the match's order.
    EXPECT_GT(stats.framesDropped, 0u);
    EXPECT_FALSE(r.badData);
    ASSERT_GT(r.frames.size(), 100u);
    size_t gaps = 0;
    for (size_t i = 1; i < r.frames.size(); ++i) {
        EXPECT_LE(r.frames[i - 1], r.frames[i]) << i;
        gaps += r.frames[i] > r.frames[i - 1] + 1 ? 1 : 0;
    }
    EXPECT_GT(gaps, 0u);
    // Its queue stayed within the budget, beside the newest frame and its tokens.
    EXPECT_LE(stats.mostQueued, kLiveSendBudgetBytes + 4096) << stats.mostQueued;
}

TEST_F(LiveViewTest, EveryPlaceFilledByViewersThatComeAtOnceIsKept) {
    // As a page does: its own request first, then the stream and a token every half second.
    // The answered page requests linger, and the tokens come on connections of their own;
    // none of them takes a place a stream needs.
    LiveView live;
    std::string error;
    ASSERT_TRUE(live.start(host(70) + ":0", error)) << error;
    const int port = portOf(live);
    Publisher publisher([&](int n) { publish(live, n % 40, n % 40 + 1); }, kMatchFrame);
    std::vector<Socket> pages;
    for (int i = 0; i < kLiveMaxClients; ++i) {
        pages.push_back(connectTo(host(70), port));
        pages.back().sendAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::vector<std::unique_ptr<Watcher>> viewers;
    for (int i = 0; i < kLiveMaxClients; ++i)
        viewers.push_back(std::make_unique<Watcher>(host(70), port));
    // Past the time a stream whose tokens do not come back is given, twice over.
    const int tokens = static_cast<int>(2 * kLiveSeenTimeout / kLiveSeenEvery) + 2;
    for (auto& v : viewers) {
        ASSERT_TRUE(
            live.waitUntil([&](const LiveStats&) { return v->seenAnswered() >= tokens; }, 20s))
            << v->seenAnswered() << " tokens, status " << v->status();
    }
    const LiveStats stats = live.stats();
    EXPECT_EQ(stats.streams, kLiveMaxClients);
    EXPECT_EQ(stats.streamsStarted, static_cast<uint64_t>(kLiveMaxClients));
    EXPECT_EQ(stats.stalledDropped, 0u);
    for (auto& v : viewers) EXPECT_EQ(v->status(), -1) << "a stream was closed";
}

TEST_F(LiveViewTest, ASecondServerOnTheSameAddressFailsWithAMessage) {
    LiveView first, second;
    std::string error;
    ASSERT_TRUE(first.start(host(63) + ":0", error)) << error;
    std::string address = first.url().substr(std::string("http://").size());
    address.pop_back();  // the trailing slash
    EXPECT_FALSE(second.start(address, error));
    EXPECT_NE(error.find("cannot listen on " + host(63)), std::string::npos) << error;
    EXPECT_FALSE(second.start("nowhere:80", error));
    EXPECT_NE(error.find("HOST:PORT"), std::string::npos) << error;
}

}  // namespace
}  // namespace fels::view
