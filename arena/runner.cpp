#include "arena/runner.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/options.h"

namespace arena {

namespace {

// Redrawn at most this often; the bar only shows how far a run is and takes no part in it.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
constexpr int kBarWidth = 30;

class ProgressBar {
  public:
    ProgressBar(std::FILE* out, uint64_t total) : out_(out), total_(total) {}
    void show(uint64_t done, bool force = false) {
        if (out_ == nullptr) return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && drawn_ && now - last_ < kProgressInterval) return;
        last_ = now;
        drawn_ = true;
        const int filled = static_cast<int>(kBarWidth * done / std::max<uint64_t>(1, total_));
        const double seconds = std::chrono::duration<double>(now - start_).count();
        std::fprintf(out_, "\r[%.*s%*s] %llu/%llu matches  %.1f s ", filled,
                     "##############################", kBarWidth - filled, "",
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                     seconds);
        std::fflush(out_);
    }
    void finish() {
        if (out_ != nullptr && drawn_) std::fputc('\n', out_);
    }

  private:
    std::FILE* out_;
    uint64_t total_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

int availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::vector<MatchLine> playSeeds(const RunOptions& o,
                                 const std::function<void(const MatchLine&)>& emit) {
    const uint64_t total = o.seeds.count();
    std::vector<std::optional<MatchLine>> done(total);
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<uint64_t> next{0};

    auto work = [&] {
        for (;;) {
            const uint64_t i = next.fetch_add(1);
            if (i >= total) return;
            const uint64_t seed = o.seeds.first + i;
            MatchLine line = lineOf(playMatch(seed, o.conditions), o.conditions, o.playerVersion);
            {
                std::lock_guard lock(mutex);
                done[i] = std::move(line);
            }
            ready.notify_one();
        }
    };
    const int jobs = static_cast<int>(std::clamp<uint64_t>(o.jobs, 1, total));
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(jobs));
    for (int j = 0; j < jobs; ++j) pool.emplace_back(work);

    ProgressBar bar(o.progress, total);
    bar.show(0, true);
    std::vector<MatchLine> lines;
    lines.reserve(total);
    for (uint64_t i = 0; i < total; ++i) {
        std::unique_lock lock(mutex);
        // Woken by each finished match, and now and then to redraw the bar.
        while (!done[i]) {
            ready.wait_for(lock, kProgressInterval);
            if (!done[i]) {
                lock.unlock();
                bar.show(i);
                lock.lock();
            }
        }
        lines.push_back(std::move(*done[i]));
        done[i].reset();
        lock.unlock();
        emit(lines.back());
        bar.show(i + 1, i + 1 == total);
    }
    for (auto& t : pool) t.join();
    bar.finish();
    return lines;
}

}  // namespace arena
