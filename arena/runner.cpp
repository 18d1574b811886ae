/*
 * Plays a range of seeds on a pool of threads and hands the results on in seed order. Workers
 * claim the next index under one mutex, play without holding it, and park the finished line in a
 * map; the calling thread takes lines out by index, passes them to `emit` and draws the progress
 * bar. `ready` wakes the calling thread, `room` the workers held back for being too far ahead.
 */
#include "arena/runner.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/options.h"

namespace arena {

namespace {

// Redrawn at most this often; the bar only shows how far a run is and takes no part in it.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
// The string of marks in show is exactly this long; change both together.
constexpr int kBarWidth = 30;

// Used by the calling thread alone, so it needs no lock. Without an output stream it does nothing.
class ProgressBar {
  public:
    ProgressBar(std::FILE* out, uint64_t total) : out_(out), total_(total) {}
    void show(uint64_t done, bool force = false) {
        if (out_ == nullptr) return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && drawn_ && now - last_ < kProgressInterval) return;
        last_ = now;
        drawn_ = true;
        // Rounds down, so the bar is full only at the end: 15 of 60 gives 7 marks.
        const int filled = static_cast<int>(kBarWidth * done / std::max<uint64_t>(1, total_));
        const double seconds = std::chrono::duration<double>(now - start_).count();
        std::fprintf(out_, "\r[%.*s%*s] %llu/%llu matches  %.1f s ", filled,
                     "##############################", kBarWidth - filled, "",
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                     seconds);
        // The text ends without a line break, so a buffered stream might hold it back.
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
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::vector<MatchLine> playSeeds(const RunOptions& o,
                                 const std::function<void(const MatchLine&)>& emit) {
    const uint64_t total = o.seeds.count();
    // No more threads than seeds: 8 jobs for 3 seeds makes 3. The range must hold at least one
    // seed, as clamp needs its lower bound not above the upper.
    const int jobs = static_cast<int>(std::clamp<uint64_t>(o.jobs, 1, total));
    // Finished lines wait here, by seed index, until every line before them is handed on.
    const uint64_t window = 4 * static_cast<uint64_t>(jobs);
    std::map<uint64_t, MatchLine> done;
    std::mutex mutex;
    std::condition_variable ready, room;
    uint64_t next = 0;     // the next seed index to start
    uint64_t emitted = 0;  // lines handed on
    int running = jobs;
    auto stopped = [&] { return o.stop != nullptr && *o.stop != 0; };

    auto work = [&] {
        for (;;) {
            uint64_t i = 0;
            {
                std::unique_lock lock(mutex);
                // With 4 jobs and 10 lines handed on, indices up to 25 may start. The wait is
                // timed because a signal handler sets `stop` without notifying anyone.
                while (next < total && next >= emitted + window && !stopped())
                    room.wait_for(lock, kProgressInterval);
                if (next >= total || stopped()) {
                    --running;
                    ready.notify_one();
                    return;
                }
                i = next++;
            }
            const uint64_t seed = o.seeds.first + i;
            MatchLine line = lineOf(playMatch(seed, o.conditions), o.conditions, o.playerVersion);
            {
                std::lock_guard lock(mutex);
                done.emplace(i, std::move(line));
            }
            ready.notify_one();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(jobs));
    for (int j = 0; j < jobs; ++j) pool.emplace_back(work);

    ProgressBar bar(o.progress, total);
    bar.show(0, true);
    std::vector<MatchLine> lines;
    for (uint64_t i = 0; i < total; ++i) {
        std::unique_lock lock(mutex);
        // Woken by each finished match, and now and then to redraw the bar. After a stop the
        // lines already made are handed on, up to the first that no worker is making.
        while (done.count(i) == 0 && !(stopped() && running == 0)) {
            ready.wait_for(lock, kProgressInterval);
            if (done.count(i) == 0) {
                // Drawing happens unlocked, so that workers can deliver meanwhile; the loop then
                // checks the map again.
                lock.unlock();
                bar.show(i);
                lock.lock();
            }
        }
        const auto it = done.find(i);
        // Later lines that did finish are dropped, so the result has no gaps.
        if (it == done.end()) break;
        lines.push_back(std::move(it->second));
        done.erase(it);
        emitted = i + 1;
        lock.unlock();
        room.notify_all();
        emit(lines.back());
        bar.show(i + 1, i + 1 == total);
    }
    // The workers refer to this function's locals and must end before it returns.
    for (auto& t : pool) t.join();
    bar.finish();
    return lines;
}

}  // namespace arena
