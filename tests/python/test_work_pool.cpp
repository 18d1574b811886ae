// The pool that steps VectorEnv's games: every item of every call runs once and the call returns
// only after all of them, whatever the threads, whether a thread is slow (its block is taken by
// others) and whether the workers spin or sleep between calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "python/vector_games.h"

namespace {

using felspy::WorkPool;

struct PoolCase {
    int threads;
    size_t items;
};

class Pool : public testing::TestWithParam<PoolCase> {};

// Runs `calls` calls; each item counts its runs into the call's row.
void runCalls(WorkPool& pool, size_t items, int calls, std::chrono::microseconds gap,
              bool slowFirstBlock) {
    std::vector<std::atomic<int>> runs(items * static_cast<size_t>(calls));
    for (int c = 0; c < calls; ++c) {
        pool.run([&](size_t i) {
            if (slowFirstBlock && i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            runs[c * items + i].fetch_add(1, std::memory_order_relaxed);
        });
        // Everything of this call is done when run returns, and nothing of the next has begun.
        for (size_t i = 0; i < items; ++i) {
            ASSERT_EQ(runs[c * items + i].load(), 1) << "call " << c << " item " << i;
        }
        if (c + 1 < calls) {
            for (size_t i = 0; i < items; ++i) ASSERT_EQ(runs[(c + 1) * items + i].load(), 0);
        }
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
}

TEST_P(Pool, EveryItemOfEveryCallRunsOnce) {
    const PoolCase p = GetParam();
    WorkPool pool(p.threads, p.items);
    EXPECT_EQ(pool.threads(), p.threads);
    runCalls(pool, p.items, 300, std::chrono::microseconds(0), false);
}

TEST_P(Pool, CallsAfterTheWorkersSleptRunEveryItemOnce) {
    const PoolCase p = GetParam();
    WorkPool pool(p.threads, p.items);
    runCalls(pool, p.items, 20, std::chrono::microseconds(300), false);
}

TEST_P(Pool, ASlowItemHoldsUpNoOtherItem) {
    const PoolCase p = GetParam();
    WorkPool pool(p.threads, p.items);
    runCalls(pool, p.items, 10, std::chrono::microseconds(0), true);
}

// One thread alone; blocks of one item and of many; more threads than items (some own none);
// more threads than this machine has cores.
INSTANTIATE_TEST_SUITE_P(Shapes, Pool,
                         testing::Values(PoolCase{1, 7}, PoolCase{2, 2}, PoolCase{3, 64},
                                         PoolCase{8, 5}, PoolCase{15, 64}, PoolCase{40, 100}),
                         [](const testing::TestParamInfo<PoolCase>& info) {
                             return std::to_string(info.param.threads) + "Threads" +
                                    std::to_string(info.param.items) + "Items";
                         });

TEST(Pool, NoItemsIsNoCall) {
    WorkPool pool(4, 0);
    bool ran = false;
    pool.run([&](size_t) { ran = true; });
    EXPECT_FALSE(ran);
}

}  // namespace
