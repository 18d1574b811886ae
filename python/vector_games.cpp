#include "python/vector_games.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace felspy {

namespace {
// How long a worker looks for the next call before it sleeps: longer than the caller needs to
// hand out one step's results and ask for the next, short enough to leave an idle pool idle.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(200);
constexpr size_t kMinChunk = 8;
}  // namespace

WorkPool::WorkPool(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
    stop_.store(true);
    call_.fetch_add(1);
    call_.notify_all();
    for (auto& t : workers_) t.join();
}

void WorkPool::takeChunks(uint32_t call) {
    for (;;) {
        uint64_t t = ticket_.load(std::memory_order_acquire);
        uint32_t chunk = 0;
        do {
            chunk = static_cast<uint32_t>(t);
            if (t >> 32 != call || chunk >= chunks_) return;
        } while (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel));
        // The call cannot end before this chunk is done, so its job and size still hold.
        const size_t begin = chunk * chunkSize_;
        const size_t end = std::min(n_, begin + chunkSize_);
        (*job_)(begin, end);
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks_) done_.notify_one();
    }
}

void WorkPool::work() {
    uint32_t seen = 0;
    for (;;) {
        const auto spinUntil = std::chrono::steady_clock::now() + kSpinBeforeSleep;
        uint32_t c = call_.load(std::memory_order_acquire);
        for (int k = 0; c == seen; ++k) {
            if ((k & 63) == 0 && std::chrono::steady_clock::now() > spinUntil) {
                call_.wait(seen, std::memory_order_acquire);
            }
            c = call_.load(std::memory_order_acquire);
        }
        seen = c;
        if (stop_.load()) return;
        takeChunks(c);
    }
}

void WorkPool::run(size_t n, const std::function<void(size_t, size_t)>& f) {
    if (n == 0) return;
    if (workers_.empty()) {
        f(0, n);
        return;
    }
    // A few chunks per thread, so that a thread that starts late finds work left; no fewer
    // games than fill the cache lines of the results a chunk writes, which another thread's
    // chunk would otherwise share.
    chunkSize_ = std::max<size_t>(kMinChunk, n / (static_cast<size_t>(threads()) * 4));
    chunks_ = static_cast<uint32_t>((n + chunkSize_ - 1) / chunkSize_);
    job_ = &f;
    n_ = n;
    done_.store(0, std::memory_order_relaxed);
    const uint32_t call = call_.load(std::memory_order_relaxed) + 1;
    ticket_.store(static_cast<uint64_t>(call) << 32, std::memory_order_release);
    call_.store(call, std::memory_order_release);
    call_.notify_all();
    takeChunks(call);
    const auto spinUntil = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    for (int k = 0;; ++k) {
        const uint32_t d = done_.load(std::memory_order_acquire);
        if (d == chunks_) break;
        if ((k & 63) == 0 && std::chrono::steady_clock::now() > spinUntil) {
            done_.wait(d, std::memory_order_acquire);
        }
    }
}

VectorGames::VectorGames(size_t n, const arena::Conditions& conditions, int threads)
    : slots_(n), pool_(threads) {
    games_.reserve(n);
    for (size_t i = 0; i < n; ++i) games_.emplace_back(conditions);
}

bool VectorGames::anyEnded() const {
    for (const Slot& s : slots_) {
        if (s.ended) return true;
    }
    return false;
}

void VectorGames::write(size_t i, const VectorStepOut& out) const {
    const EnvGame& g = games_[i];
    std::memcpy(out.frames + i * fels::kFrameDatagramBytes, g.frame().data(),
                fels::kFrameDatagramBytes);
    out.scores[i] = g.stats().score;
    out.ships[i] = g.ships();
    out.frameIndex[i] = g.frameIndex();
    out.seeds[i] = g.seed();
}

void VectorGames::reset(uint64_t seed, const VectorStepOut& out) {
    const size_t n = games_.size();
    pool_.run(n, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            games_[i].reset(seed + i);
            slots_[i].ended = false;
            write(i, out);
            out.rewards[i] = 0;
            out.terminated[i] = false;
            out.truncated[i] = false;
        }
    });
}

void VectorGames::step(const uint8_t* keys, const VectorStepOut& out) {
    const size_t n = games_.size();
    pool_.run(n, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            EnvGame& g = games_[i];
            Slot& s = slots_[i];
            const StepOutcome o = g.step(keys[i]);
            out.rewards[i] = o.reward;
            out.terminated[i] = o.terminated;
            out.truncated[i] = o.truncated;
            s.ended = !g.running();
            if (s.ended) {
                s.finalFrame = g.frame();
                s.finalScore = g.stats().score;
                g.reset(g.seed() + n);
            }
            write(i, out);
        }
    });
}

}  // namespace felspy
