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
// between looks: between the calls of a stepping loop the workers wait a few microseconds, and a
// look that yields the core costs a microsecond here (a pause 30 ns). After kPausedSpin it
// yields the core between looks, so that on a busy machine, or with more threads than cores, a
// thread with work (a worker the system has not scheduled yet) gets the core; a longer spin
// speeds the typical call on a busy machine but slows the average, since the spinning uses up
// the threads' share of the cores. After kSpinBeforeSleep it sleeps, so that an idle pool stays
// idle: longer than the caller needs to hand out one step's results and ask for the next.
constexpr auto kPausedSpin = std::chrono::microseconds(10);
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);
// Looks between two readings of the clock (a reading costs about one pause).
constexpr int kLooksPerClockReading = 8;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Waits until `value` is no longer `seen`; returns the new value.
uint32_t awaitChange(const std::atomic<uint32_t>& value, uint32_t seen) {
    const auto start = std::chrono::steady_clock::now();
    bool yielding = false;
    for (int k = 1;; ++k) {
        const uint32_t v = value.load(std::memory_order_acquire);
        if (v != seen) return v;
        if (k % kLooksPerClockReading == 0) {
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited > kSpinBeforeSleep) {
                value.wait(seen, std::memory_order_acquire);
                continue;
            }
            yielding = waited > kPausedSpin;
        }
        if (yielding) {
            std::this_thread::yield();
        } else {
            pause();
        }
    }
}

// A ticket: the call's number, then the offsets in the block of its first and one past its last
// item not yet begun.
constexpr int kOffsetBits = 20;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;
constexpr int kCallBits = 64 - 2 * kOffsetBits;
constexpr uint32_t kCallMask = (uint32_t{1} << kCallBits) - 1;

uint64_t ticket(uint32_t call, uint32_t front, uint32_t back) {
    return static_cast<uint64_t>(call & kCallMask) << (2 * kOffsetBits) |
           static_cast<uint64_t>(front) << kOffsetBits | back;
}
}  // namespace

WorkPool::WorkPool(int threads, size_t n) : parts_(static_cast<size_t>(threads)) {
    assert(threads >= 1 && n < (uint64_t{1} << 32));
    for (int k = 0; k < threads; ++k) {
        parts_[k].begin = static_cast<uint32_t>(n * k / threads);
        parts_[k].end = static_cast<uint32_t>(n * (k + 1) / threads);
        // One thread alone runs the items without tickets.
        assert(threads == 1 || parts_[k].end - parts_[k].begin <= kOffsetMask);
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

uint32_t WorkPool::takeFrom(int from, uint32_t call, bool fromBack) {
    Part& p = parts_[from];
    uint32_t ran = 0;
    // The run of consecutive items this thread stepped last, not yet finished.
    uint32_t runBegin = 0;
    uint32_t runEnd = 0;
    uint64_t t = p.ticket.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t ticketCall = static_cast<uint32_t>(t >> (2 * kOffsetBits));
        uint32_t front = static_cast<uint32_t>(t >> kOffsetBits & kOffsetMask);
        uint32_t back = static_cast<uint32_t>(t & kOffsetMask);
        if (ticketCall != (call & kCallMask)) {
            // A later call: the one this thread came for has ended. Calls in flight are at most
            // one apart, far fewer than half the numbers a ticket holds.
            if (((ticketCall - call) & kCallMask) < kCallMask / 2) break;
            front = 0;
            back = p.end - p.begin;
        }
        if (front >= back) break;
        const uint32_t item = p.begin + (fromBack ? back - 1 : front);
        const uint64_t taken =
            fromBack ? ticket(call, front, back - 1) : ticket(call, front + 1, back);
        if (!p.ticket.compare_exchange_weak(t, taken, std::memory_order_acq_rel)) continue;
        // The call cannot end before this item is done, so its job still holds.
        const bool extendsRun = fromBack ? item + 1 == runBegin : item == runEnd;
        if (!extendsRun) {
            if (runEnd != runBegin) job_.finish(job_.g, runBegin, runEnd);
            runBegin = item;
            runEnd = item + 1;
        } else if (fromBack) {
            runBegin = item;
        } else {
            runEnd = item + 1;
        }
        job_.step(job_.f, item);
        ++ran;
        t = p.ticket.load(std::memory_order_acquire);
    }
    if (runEnd != runBegin) job_.finish(job_.g, runBegin, runEnd);
    return ran;
}

bool WorkPool::finished(uint32_t ran) {
    const uint32_t n = parts_.back().end;
    if (ran == 0) return done_.load(std::memory_order_relaxed) == n;
    if (done_.fetch_add(ran, std::memory_order_acq_rel) + ran != n) return false;
    done_.notify_one();
    return true;
}

void WorkPool::takeItems(int part, uint32_t call) {
    // The thread that finishes the call's last block looks at no other (a cache line of another
    // core each): there is nothing left to take.
    if (finished(takeFrom(part, call, false))) return;
    const int parts = static_cast<int>(parts_.size());
    uint32_t ran = 0;
    for (int j = 1; j < parts; ++j) ran += takeFrom((part + j) % parts, call, true);
    finished(ran);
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
        for (uint32_t i = 0; i < n; ++i) job.step(job.f, i);
        job.finish(job.g, 0, n);
        return;
    }
    job_ = job;
    done_.store(0, std::memory_order_relaxed);
    const uint32_t call = call_.load(std::memory_order_relaxed) + 1;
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

void VectorGames::writeFrame(size_t i, const VectorStepOut& out) const {
    std::memcpy(out.frames + i * fels::kFrameDatagramBytes, seats_[i].game.frame().data(),
                fels::kFrameDatagramBytes);
}

void VectorGames::writeFigures(size_t begin, size_t end, const VectorStepOut& out) const {
    for (size_t i = begin; i < end; ++i) {
        const Seat& s = seats_[i];
        out.rewards[i] = s.reward;
        out.terminated[i] = s.terminated;
        out.truncated[i] = s.truncated;
        out.scores[i] = s.game.stats().score;
        out.ships[i] = s.game.ships();
        out.frameIndex[i] = s.game.frameIndex();
        out.seeds[i] = s.game.seed();
    }
}

void VectorGames::reset(uint64_t seed, const VectorStepOut& out) {
    // Each game's first match is made by the thread that, as a rule, steps it.
    endedCount_.store(0, std::memory_order_relaxed);
    auto resetOne = [&](size_t i) {
        Seat& s = seats_[i];
        s.game.reset(seed + i);
        s.ended = false;
        s.reward = 0;
        s.terminated = false;
        s.truncated = false;
        writeFrame(i, out);
    };
    auto finish = [&](size_t begin, size_t end) { writeFigures(begin, end, out); };
    pool_.run(resetOne, finish);
}

void VectorGames::step(const uint8_t* keys, const VectorStepOut& out) {
    const size_t n = seats_.size();
    endedCount_.store(0, std::memory_order_relaxed);
    auto stepOne = [&](size_t i) {
        Seat& s = seats_[i];
        const StepOutcome o = s.game.step(keys[i]);
        s.reward = o.reward;
        s.terminated = o.terminated;
        s.truncated = o.truncated;
        s.ended = !s.game.running();
        if (s.ended) {
            endedCount_.fetch_add(1, std::memory_order_relaxed);
            s.finalFrame = s.game.frame();
            s.finalScore = s.game.stats().score;
            s.game.reset(s.game.seed() + n);
        }
        writeFrame(i, out);
    };
    auto finish = [&](size_t begin, size_t end) { writeFigures(begin, end, out); };
    pool_.run(stepOne, finish);
}

}  // namespace felspy
