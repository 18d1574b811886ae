#include "python/vector_games.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace felspy {

namespace {
// How a thread waits for what another writes. First it looks in a tight loop, pausing the core
// between looks: the next call or the last game usually comes within microseconds. Then it
// yields the core between looks, so that on a busy machine a thread with work (a worker the
// system has not scheduled yet) gets the core. After kSpinBeforeSleep it sleeps, so that an idle
// pool stays idle: longer than the caller needs to hand out one step's results and ask for the
// next.
constexpr int kPausedLooks = 64;  // about 2 us here (a pause is 30 ns)
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);
// Looks between two readings of the clock, once yielding.
constexpr int kLooksPerClockReading = 8;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Waits until `value` is no longer `seen`; returns the new value.
uint32_t awaitChange(const std::atomic<uint32_t>& value, uint32_t seen) {
    for (int k = 0; k < kPausedLooks; ++k) {
        const uint32_t v = value.load(std::memory_order_acquire);
        if (v != seen) return v;
        pause();
    }
    const auto spinUntil = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    for (int k = 1;; ++k) {
        const uint32_t v = value.load(std::memory_order_acquire);
        if (v != seen) return v;
        if (k % kLooksPerClockReading == 0 && std::chrono::steady_clock::now() > spinUntil) {
            value.wait(seen, std::memory_order_acquire);
        } else {
            std::this_thread::yield();
        }
    }
}
}  // namespace

WorkPool::WorkPool(int threads, size_t n) : parts_(static_cast<size_t>(threads)) {
    assert(threads >= 1 && n < (uint64_t{1} << 32));
    for (int k = 0; k < threads; ++k) {
        parts_[k].end = static_cast<uint32_t>(n * (k + 1) / threads);
    }
    workers_.reserve(static_cast<size_t>(threads - 1));
    for (int k = 1; k < threads; ++k) workers_.emplace_back([this, k] { work(k); });
}

WorkPool::~WorkPool() {
    stop_.store(true, std::memory_order_relaxed);
    call_.fetch_add(1, std::memory_order_release);
    call_.notify_all();
    for (auto& t : workers_) t.join();
}

void WorkPool::takeItems(int part, uint32_t call) {
    const int parts = static_cast<int>(parts_.size());
    uint32_t ran = 0;
    for (int j = 0; j < parts; ++j) {
        Part& p = parts_[(part + j) % parts];
        uint64_t t = p.ticket.load(std::memory_order_acquire);
        for (;;) {
            if (t >> 32 != call || static_cast<uint32_t>(t) >= p.end) break;
            if (!p.ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
            // The call cannot end before this item is done, so its job still holds.
            job_.call(job_.f, static_cast<uint32_t>(t));
            ++ran;
            t = p.ticket.load(std::memory_order_acquire);
        }
    }
    if (ran != 0 && done_.fetch_add(ran, std::memory_order_acq_rel) + ran == parts_.back().end) {
        done_.notify_one();
    }
}

void WorkPool::work(int part) {
    uint32_t seen = 0;
    for (;;) {
        seen = awaitChange(call_, seen);
        if (stop_.load(std::memory_order_relaxed)) return;
        takeItems(part, seen);
    }
}

void WorkPool::run(Job job) {
    const uint32_t n = parts_.back().end;
    if (n == 0) return;
    if (workers_.empty()) {
        for (uint32_t i = 0; i < n; ++i) job.call(job.f, i);
        return;
    }
    job_ = job;
    done_.store(0, std::memory_order_relaxed);
    const uint32_t call = call_.load(std::memory_order_relaxed) + 1;
    uint32_t begin = 0;
    for (Part& p : parts_) {
        p.ticket.store(static_cast<uint64_t>(call) << 32 | begin, std::memory_order_relaxed);
        begin = p.end;
    }
    call_.store(call, std::memory_order_release);
    call_.notify_all();
    takeItems(0, call);
    for (uint32_t d = done_.load(std::memory_order_acquire); d != n;) d = awaitChange(done_, d);
}

VectorGames::VectorGames(size_t n, const arena::Conditions& conditions, int threads)
    : pool_(threads, n) {
    seats_.reserve(n);
    for (size_t i = 0; i < n; ++i) seats_.emplace_back(conditions);
}

void VectorGames::write(size_t i, const VectorStepOut& out) const {
    const EnvGame& g = seats_[i].game;
    std::memcpy(out.frames + i * fels::kFrameDatagramBytes, g.frame().data(),
                fels::kFrameDatagramBytes);
    out.scores[i] = g.stats().score;
    out.ships[i] = g.ships();
    out.frameIndex[i] = g.frameIndex();
    out.seeds[i] = g.seed();
}

void VectorGames::reset(uint64_t seed, const VectorStepOut& out) {
    // Each game's first match is made by the thread that, as a rule, steps it.
    endedCount_.store(0, std::memory_order_relaxed);
    auto resetOne = [&](size_t i) {
        seats_[i].game.reset(seed + i);
        seats_[i].ended = false;
        write(i, out);
        out.rewards[i] = 0;
        out.terminated[i] = false;
        out.truncated[i] = false;
    };
    pool_.run(resetOne);
}

void VectorGames::step(const uint8_t* keys, const VectorStepOut& out) {
    const size_t n = seats_.size();
    endedCount_.store(0, std::memory_order_relaxed);
    auto stepOne = [&](size_t i) {
        Seat& s = seats_[i];
        const StepOutcome o = s.game.step(keys[i]);
        out.rewards[i] = o.reward;
        out.terminated[i] = o.terminated;
        out.truncated[i] = o.truncated;
        s.ended = !s.game.running();
        if (s.ended) {
            endedCount_.fetch_add(1, std::memory_order_relaxed);
            s.finalFrame = s.game.frame();
            s.finalScore = s.game.stats().score;
            s.game.reset(s.game.seed() + n);
        }
        write(i, out);
    };
    pool_.run(stepOne);
}

}  // namespace felspy
