// The live view's own cost for each viewer: the CPU time of its thread for every frame it
// streams, with 0 to 48 viewers that read all of it and send back every token, at 1000 frames a
// second. The thread's time is the process's less that of the threads here, which each measure
// their own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "server/game/game.h"
#include "view/live.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.72";
// The per-second rate at the end divides by a literal 3, so that divisor has to change along with
// this count or the frame time.
constexpr int kFrames = 3000;  // three seconds at the pace below
constexpr auto kFrameTime = 1ms;

// A thread clock covers only the calling thread, so each thread has to read its own.
double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kHost, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string& s) {
    for (size_t done = 0; done < s.size();) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return, where SIGPIPE would end the process.
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Sends a token back and waits (at most 2 s) for the answer.
void tokenBack(int port, const std::string& token) {
    const int fd = connectTo(port);
    if (fd < 0) return;
    sendAll(fd, "GET /seen?" + token + " HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    // Reads until the peer closes, an error occurs or 2 s pass without data; the limit starts anew
    // after each piece received.
    while (::poll(&p, 1, 2000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

// Every viewer's stream, read to the end by one thread, tokens and all.
class Viewers {
  public:
    Viewers(int count, int port)
        : thread_([this, count, port] {
              std::vector<int> fds;
              std::vector<std::string> pending(static_cast<size_t>(count));
              for (int i = 0; i < count; ++i) {
                  // A failed connection leaves -1 in the list: sending to it returns at once and
                  // poll skips negative descriptors, so that viewer is simply absent.
                  fds.push_back(connectTo(port));
                  sendAll(fds.back(), "GET /frames HTTP/1.1\r\nHost: x\r\n\r\n");
              }
              std::vector<pollfd> polls;
              for (int fd : fds) polls.push_back({fd, POLLIN, 0});
              char buf[65536];
              while (!done_) {
                  cpu_ = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
                  // The 50 ms limit lets the loop notice done_ and refresh cpu_ even when nothing
                  // arrives or there are no viewers.
                  if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
                  for (size_t i = 0; i < polls.size(); ++i) {
                      if (!(polls[i].revents & POLLIN)) continue;
                      const ssize_t n = ::recv(polls[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                      if (n <= 0) {
                          // An ended stream stays readable, so without this it would come back to
                          // recv on every turn.
                          polls[i].events = 0;
                          continue;
                      }
                      bytes_ += static_cast<uint64_t>(n);
                      std::string& p = pending[i];
                      p.append(buf, static_cast<size_t>(n));
                      // A blank line ends an event. One read may hold several events or part of
                      // one; the unfinished rest stays in pending for the next read.
                      for (size_t at; (at = p.find("\n\n")) != std::string::npos;) {
                          const std::string event = p.substr(0, at);
                          p.erase(0, at + 2);
                          // The prefix is 18 characters long, 12 for the first line with its
                          // newline and 6 for "data: ", so the token starts at 18.
                          if (event.rfind("event: seen\ndata: ", 0) == 0)
                              tokenBack(port, event.substr(18));
                      }
                  }
              }
              for (int fd : fds) ::close(fd);
              cpu_ = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
          }) {}
    // The CPU seconds of the reading thread so far (as of its last turn).
    double cpu() const { return cpu_; }
    // Stops reading; the CPU seconds of the reading thread.
    double stop() {
        done_ = true;
        // Joining first makes cpu_ the thread's final value. It must also happen before
        // destruction, since destroying a joinable std::thread terminates the process.
        thread_.join();
        return cpu_;
    }
    uint64_t bytes() const { return bytes_; }

  private:
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<double> cpu_{0};
    // Declared last so that the atomics are initialised before the thread that uses them starts.
    std::thread thread_;
};

void BM_LiveViewPerFrame(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    // Frames are played beforehand to keep the game's own work out of the measured interval.
    std::vector<fels::DisplayList> lists(600);
    std::vector<fels::view::FrameInfo> infos;
    fels::Game game(2024, fels::GameOptions{});
    for (auto& list : lists) {
        const uint8_t keys = static_cast<uint8_t>(0x50 | (infos.size() % 2 ? 0x02 : 0));
        infos.push_back({game.frame(), keys, game.stats().score, game.ships()});
        game.writeDisplayList(list);
        game.step(keys);
    }
    double liveCpu = 0, streamed = 0;
    int streams = 0;
    for (auto _ : state) {
        fels::view::LiveView live;
        std::string error;
        if (!live.start(std::string(kHost) + ":0", error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const std::string url = live.url();
        const int port = std::stoi(url.substr(url.rfind(':') + 1));
        Viewers readers(viewers, port);
        // The viewers connect on their own thread, after the constructor may have returned;
        // waiting here keeps connection set-up out of the figures.
        live.waitUntil([&](const fels::view::LiveStats& s) { return s.streams == viewers; }, 10s);
        const double mainBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double readerBefore = readers.cpu();
        auto due = std::chrono::steady_clock::now();
        for (int n = 0; n < kFrames; ++n) {
            fels::view::FrameInfo info = infos[static_cast<size_t>(n) % infos.size()];
            // The 600 prepared frames repeat, but the index keeps rising: frame 600 shows list 0
            // under index 600.
            info.index = static_cast<uint32_t>(n);
            live.publish(info, lists[static_cast<size_t>(n) % lists.size()]);
            // Advancing an absolute due time keeps a late frame from delaying all later ones.
            due += kFrameTime;
            std::this_thread::sleep_until(due);
        }
        // Taken before the readers stop, because they close their connections on the way out.
        streams = live.stats().streams;
        const double readerCpu = readers.stop() - readerBefore;
        const double mainCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - mainBefore;
        // With 2.0 s for the process, 0.3 s here and 0.5 s reading, 1.2 s remain, or 400 us for
        // each of 3000 frames.
        liveCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore - mainCpu - readerCpu;
        streamed = static_cast<double>(readers.bytes());
        live.stop();
    }
    state.counters["viewers"] = viewers;
    state.counters["streams_kept"] = streams;
    state.counters["live_us_per_frame"] = liveCpu * 1e6 / kFrames;
    state.counters["kB_per_viewer_s"] = viewers > 0 ? streamed / viewers / 3 / 1024 : 0;
}
// One iteration already lasts three seconds, and the counters keep only the last iteration's
// values.
BENCHMARK(BM_LiveViewPerFrame)
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->Arg(24)
    ->Arg(48)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
