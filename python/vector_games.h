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
// what an item works on stays in the caches of one core. A thread takes its own items from the
// front of its block; done with them, it takes items not yet begun from the backs of the others,
// so that a thread the system has not scheduled holds up nobody. Taken from the back, the items
// that change threads are the same ones call after call while the same thread lags, and stay in
// their new thread's caches; taken from the front, they would move on every call. Between calls
// a worker spins a short while before it sleeps, so that calls in quick succession do not each
// pay for waking every thread (vector_games.cpp says how it waits).
class WorkPool {
  public:
    // threads in all, the caller's included (at least 1), over n items (below 2**32; with more
    // than one thread, below 2**20 a thread).
    WorkPool(int threads, size_t n);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }
    // Calls step(i) once for every item i and, on the thread that stepped them, finish(begin,
    // end) once for each run of consecutive items it stepped, after the last of them; returns
    // when all have returned. A finish writes what items shared with other threads' items
    // (their cache lines), once for a run of items rather than once an item. Neither may
    // throw. The call allocates nothing: both are called through plain pointers to them.
    template <class F, class G>
    void run(F&& step, G&& finish) {
        using Fn = std::remove_reference_t<F>;
        using Gn = std::remove_reference_t<G>;
        run(Job{[](void* f, size_t i) { (*static_cast<Fn*>(f))(i); },
                [](void* g, size_t begin, size_t end) { (*static_cast<Gn*>(g))(begin, end); },
                &step, &finish});
    }
    template <class F>
    void run(F&& step) {
        run(step, [](size_t, size_t) {});
    }

  private:
    struct Job {
        void (*step)(void* f, size_t item) = nullptr;
        void (*finish)(void* g, size_t begin, size_t end) = nullptr;
        void* f = nullptr;
        void* g = nullptr;
    };
    void run(Job job);
    // One thread's block, on a cache line of its own. Its ticket holds a call's number and the
    // block's items not yet begun in that call (vector_games.cpp packs them), taken by
    // compare-and-swap, so that a thread late for one call never takes an item of the next. A
    // ticket of an earlier call means that no item of the block has begun: the caller need not
    // write every ticket (a cache line of another core each) to start a call.
    struct alignas(64) Part {
        std::atomic<uint64_t> ticket{0};
        uint32_t begin = 0;  // the block's first item
        uint32_t end = 0;    // one past its last
    };
    void work(int part);
    // Runs the items of call `call`: its own part's, then those of the others not yet begun.
    void takeItems(int part, uint32_t call);
    // Runs the items of part `from` in call `call` not yet begun, from the front of its block
    // or from the back; returns how many it ran.
    uint32_t takeFrom(int from, uint32_t call, bool fromBack);
    // Counts `ran` items of the current call as done; whether all of them are.
    bool finished(uint32_t ran);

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
        // What the last step gave, until the thread that stepped the game writes it out with
        // its neighbours'.
        int64_t reward = 0;
        bool terminated = false;
        bool truncated = false;
        bool ended = false;
        fels::FrameBytes finalFrame{};
        int64_t finalScore = 0;
    };
    void writeFrame(size_t i, const VectorStepOut& out) const;
    // The rows [begin, end) of the arrays of one value per game: eight or more games share a
    // cache line there, so each thread writes its games' values at once, not one a game.
    void writeFigures(size_t begin, size_t end, const VectorStepOut& out) const;

    std::vector<Seat> seats_;
    WorkPool pool_;
    std::atomic<uint32_t> endedCount_{0};  // matches that ended in the last step
};

}  // namespace felspy
