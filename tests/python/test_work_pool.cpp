// The pool that steps VectorEnv's games: every item of every call runs once, and is finished once
// after it ran, by the thread that ran it, and the call returns only after all of them, whatever
// the threads, whether a thread is slow (its block is taken by others) and whether the workers
// spin or sleep between calls.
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

// What happened to one item in one call.
struct ItemLog {
    std::atomic<int> runs{0};
    std::atomic<int> finishes{0};
    std::atomic<int> finishedBeforeRun{0};
    std::thread::id ranOn;
    std::thread::id finishedOn;
};

// Runs `calls` calls; each item logs its runs and finishes into the call's row.
void runCalls(WorkPool& pool, size_t items, int calls, std::chrono::microseconds gap,
              bool slowFirstBlock) {
    std::vector<ItemLog> log(items * static_cast<size_t>(calls));
    for (int c = 0; c < calls; ++c) {
        ItemLog* row = &log[c * items];
        auto step = [&](size_t i) {
            if (slowFirstBlock && i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            row[i].ranOn = std::this_thread::get_id();
            row[i].runs.fetch_add(1, std::memory_order_relaxed);
        };
        auto finish = [&](size_t begin, size_t end) {
            ASSERT_LT(begin, end);
            ASSERT_LE(end, items);
            for (size_t i = begin; i < end; ++i) {
                if (row[i].runs.load(std::memory_order_relaxed) != 1) row[i].finishedBeforeRun++;
                row[i].finishedOn = std::this_thread::get_id();
                row[i].finishes.fetch_add(1, std::memory_order_relaxed);
            }
        };
        pool.run(step, finish);
        // Everything of this call is done when run returns, and nothing of the next has begun.
        for (size_t i = 0; i < items; ++i) {
            const ItemLog& l = row[i];
            ASSERT_EQ(l.runs.load(), 1) << "call " << c << " item " << i;
            ASSERT_EQ(l.finishes.load(), 1) << "call " << c << " item " << i;
            ASSERT_EQ(l.finishedBeforeRun.load(), 0) << "call " << c << " item " << i;
            ASSERT_EQ(l.finishedOn, l.ranOn) << "call " << c << " item " << i;
        }
        if (c + 1 < calls) {
            for (size_t i = 0; i < items; ++i) ASSERT_EQ(log[(c + 1) * items + i].runs.load(), 0);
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
    pool.run([&](size_t) { ran = true; }, [&](size_t, size_t) { ran = true; });
    EXPECT_FALSE(ran);
}

}  // namespace
