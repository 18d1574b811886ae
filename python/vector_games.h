// Many matches stepped together on a pool of threads: one keys byte per game in, one frame per
// game out, each game starting its next match on its own when one ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "python/env_game.h"

namespace felspy {

// Threads that run one function over [0, n) in chunks, the calling thread among them. Chunks
// are taken, not handed out: whichever thread is running takes the next, so a call never waits
// for a thread the system has not scheduled, only for chunks already begun. Between calls a
// worker spins a little before it sleeps, so that calls in quick succession do not each pay for
// waking every thread.
class WorkPool {
  public:
    explicit WorkPool(int threads);  // threads in all, the caller's included; at least 1
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }
    // Calls f(begin, end) on chunks that cover [0, n) once each; returns when all are done.
    void run(size_t n, const std::function<void(size_t, size_t)>& f);

  private:
    void work();
    // Takes and runs chunks of call `call` while it has any left.
    void takeChunks(uint32_t call);

    std::vector<std::thread> workers_;
    // The call (high 32 bits) and its next chunk (low 32 bits), taken by compare-and-swap so
    // that a thread late for one call never takes a chunk of the next.
    std::atomic<uint64_t> ticket_{0};
    std::atomic<uint32_t> call_{0};  // the current call, to wait on; moves after ticket_
    std::atomic<uint32_t> done_{0};  // chunks of the current call finished
    std::atomic<bool> stop_{false};
    const std::function<void(size_t, size_t)>* job_ = nullptr;
    size_t n_ = 0;
    uint32_t chunks_ = 0;
    size_t chunkSize_ = 1;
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

    size_t size() const { return games_.size(); }
    int threads() const { return pool_.threads(); }
    // Game i starts on seed + i; when a match ends its game goes on with its seed + n.
    void reset(uint64_t seed, const VectorStepOut& out);
    // Answers every game's newest frame with keys[i]. A game whose match ended in this step
    // starts its next one at once: its row of `out` is the next match's first frame, and
    // ended(i) and finalFrame(i) tell of the match that ended.
    void step(const uint8_t* keys, const VectorStepOut& out);

    bool ended(size_t i) const { return slots_[i].ended; }
    const fels::FrameBytes& finalFrame(size_t i) const { return slots_[i].finalFrame; }
    int64_t finalScore(size_t i) const { return slots_[i].finalScore; }
    bool anyEnded() const;

  private:
    struct Slot {
        bool ended = false;
        fels::FrameBytes finalFrame{};
        int64_t finalScore = 0;
    };
    void write(size_t i, const VectorStepOut& out) const;

    std::vector<EnvGame> games_;
    std::vector<Slot> slots_;
    WorkPool pool_;
};

}  // namespace felspy
