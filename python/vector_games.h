// Many matches stepped together on a pool of threads: one keys byte per game in, one frame per
// game out, each game starting its next match on its own when one ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "python/env_game.h"

namespace felspy {

// Threads that run one function over the items [0, n) on every call. Each thread owns a
// contiguous block of the items (part 0 the calling thread's), the same on every call, so that
// what an item works on stays in the caches of one core; a thread done with its own block takes
// items not yet begun from the others, so that a thread the system has not scheduled holds up
// nobody. Between calls a worker spins a short while before it sleeps, so that calls in quick
// succession do not each pay for waking every thread (vector_games.cpp says how it waits).
class WorkPool {
  public:
    // threads in all, the caller's included (at least 1), over n items (below 2**32).
    WorkPool(int threads, size_t n);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }
    // Calls f(i) once for every item i; returns when all have returned. f must not throw. The
    // call allocates nothing: f is called through a plain pointer to it.
    template <class F>
    void run(F&& f) {
        using Fn = std::remove_reference_t<F>;
        run(Job{[](void* g, size_t i) { (*static_cast<Fn*>(g))(i); }, &f});
    }

  private:
    struct Job {
        void (*call)(void* f, size_t item) = nullptr;
        void* f = nullptr;
    };
    void run(Job job);
    // One thread's block, on a cache line of its own. Its ticket holds the call (high 32 bits)
    // and the block's next item (low 32 bits), taken by compare-and-swap, so that a thread late
    // for one call never takes an item of the next.
    struct alignas(64) Part {
        std::atomic<uint64_t> ticket{0};
        uint32_t end = 0;  // one past the block's last item
    };
    void work(int part);
    // Runs items of call `call`, its own part's first, while any are left to begin.
    void takeItems(int part, uint32_t call);

    std::vector<Part> parts_;
    std::vector<std::thread> workers_;
    // Written by the caller, read by the workers: apart from what the workers write.
    alignas(64) std::atomic<uint32_t> call_{0};  // the number of the current call
    Job job_;
    // Set before the last move of call_; atomic, since a worker that found no item of a call
    // has not synchronised with its end.
    std::atomic<bool> stop_{false};
    alignas(64) std::atomic<uint32_t> done_{0};  // items of the current call finished
};

// Where step() writes, one row or entry per game; the arrays belong to the caller.
struct VectorStepOut {
    uint8_t* frames = nullptr;  // n × kFrameDatagramBytes
    int64_t* rewards = nullptr;
    bool* terminated = nullptr;
    bool* truncated = nullptr;
    int64_t* scores = nullptr;
    int32_t* ships = nullptr;
    uint32_t* frameIndex = nullptr;
    uint64_t* seeds = nullptr;
};

class VectorGames {
  public:
    VectorGames(size_t n, const arena::Conditions& conditions, int threads);

    size_t size() const { return seats_.size(); }
    int threads() const { return pool_.threads(); }
    // Game i starts on seed + i; when a match ends its game goes on with its seed + n.
    void reset(uint64_t seed, const VectorStepOut& out);
    // Answers every game's newest frame with keys[i]. A game whose match ended in this step
    // starts its next one at once: its row of `out` is the next match's first frame, and
    // ended(i) and finalFrame(i) tell of the match that ended.
    void step(const uint8_t* keys, const VectorStepOut& out);

    bool ended(size_t i) const { return seats_[i].ended; }
    const fels::FrameBytes& finalFrame(size_t i) const { return seats_[i].finalFrame; }
    int64_t finalScore(size_t i) const { return seats_[i].finalScore; }
    // Whether any match ended in the last step: one look, not one per game, whose seats are in
    // the caches of other cores.
    bool anyEnded() const { return endedCount_.load(std::memory_order_relaxed) != 0; }

  private:
    // One game and what its last step ended, on cache lines of its own: neighbours belong to
    // other threads' parts.
    struct alignas(64) Seat {
        explicit Seat(const arena::Conditions& conditions) : game(conditions) {}
        EnvGame game;
        bool ended = false;
        fels::FrameBytes finalFrame{};
        int64_t finalScore = 0;
    };
    void write(size_t i, const VectorStepOut& out) const;

    std::vector<Seat> seats_;
    WorkPool pool_;
    std::atomic<uint32_t> endedCount_{0};  // matches that ended in the last step
};

}  // namespace felspy
