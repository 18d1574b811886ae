#include "view/live.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/game/game.h"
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

// Reads a live stream the way the page does: events of base64 records, and the end event.
class Watcher {
  public:
    explicit Watcher(const std::string& host, int port)
        : thread_([this, host, port] {
              httplib::Client client(host, port);
              client.set_read_timeout(10, 0);
              client.Get("/frames", [this](const char* data, size_t n) {
                  std::lock_guard lock(mutex_);
                  pending_.append(data, n);
                  for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
                      std::string event = pending_.substr(0, end);
                      pending_.erase(0, end + 2);
                      if (event.find("event: end") != std::string::npos) ended_ = true;
                      size_t at = event.find("data: ");
                      if (at == std::string::npos || ended_) continue;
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
                  return !ended_;
              });
              std::lock_guard lock(mutex_);
              closed_ = true;
              changed_.notify_all();
          }) {}
    ~Watcher() { thread_.join(); }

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

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    FrameDecoder decoder_;
    std::vector<FrameInfo> frames_;
    std::vector<std::vector<Segment>> segments_;
    bool ended_ = false;
    bool closed_ = false;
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
    ASSERT_TRUE(live.start("127.0.0.61:0", error)) << error;
    ASSERT_EQ(live.url().rfind("http://127.0.0.61:", 0), 0u) << live.url();
    int port = std::stoi(live.url().substr(std::string("http://127.0.0.61:").size()));

    httplib::Client client("127.0.0.61", port);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("\"mode\":\"live\""), std::string::npos);
    EXPECT_NE(page->body.find("<canvas"), std::string::npos);

    publish(live, 0, 10);
    {
        Watcher watcher("127.0.0.61", port);
        ASSERT_TRUE(watcher.waitFor(9));
        // Frames arrive in small groups, as a match publishes them, so none is skipped.
        for (int n = 10; n < 40; n += 2) {
            publish(live, n, n + 2);
            std::this_thread::sleep_for(2ms);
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

TEST_F(LiveViewTest, AViewerThatNeverReadsHoldsUpNeitherPublishNorStop) {
    LiveView live;
    std::string error;
    ASSERT_TRUE(live.start("127.0.0.62:0", error)) << error;
    int port = std::stoi(live.url().substr(std::string("http://127.0.0.62:").size()));

    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    int small = 4096;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.62", &addr.sin_addr);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char request[] = "GET /frames HTTP/1.1\r\nHost: 127.0.0.62\r\n\r\n";
    ASSERT_EQ(send(sock, request, sizeof request - 1, 0), static_cast<ssize_t>(sizeof request - 1));

    // Far more than the socket buffers hold: a blocking publish would never get through.
    for (int round = 0; round < 500; ++round) {
        publish(live, 0, 40);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    live.stop();
    close(sock);
}

TEST_F(LiveViewTest, ASecondServerOnTheSameAddressFailsWithAMessage) {
    LiveView first, second;
    std::string error;
    ASSERT_TRUE(first.start("127.0.0.63:0", error)) << error;
    std::string address = first.url().substr(std::string("http://").size());
    address.pop_back();  // the trailing slash
    EXPECT_FALSE(second.start(address, error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.63"), std::string::npos) << error;
    EXPECT_FALSE(second.start("nowhere:80", error));
    EXPECT_NE(error.find("HOST:PORT"), std::string::npos) << error;
}

}  // namespace
}  // namespace fels::view
