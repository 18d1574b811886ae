// The control step must not touch the heap: this binary counts every global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "ai/ai.h"
#include "tests/ai/scripted_game.h"

namespace {
std::atomic<long> gNewCalls{0};

void* countedAlloc(std::size_t n) {
    ++gNewCalls;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) {
    return countedAlloc(n);
}
void* operator new[](std::size_t n) {
    return countedAlloc(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++gNewCalls;
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    ++gNewCalls;
    return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

int* volatile sink = nullptr;

// The replacement is the one in use (also under the address sanitizer, which brings its own), so
// that no allocation below could go uncounted.
TEST(ControlStepHeap, CounterSeesAllocations) {
    const long before = gNewCalls.load();
    sink = new int(42);
    delete sink;
    std::vector<int> v(100);
    EXPECT_EQ(gNewCalls.load() - before, 2);
}

TEST(ControlStepHeap, NoAllocationOverAPlayedGame) {
    // Static storage, as in the player.
    static AIControl ai;
    ScriptedGame game(7, 6);
    uint8_t keys = KeysPacket::kAlways;
    long allocations = 0;
    int fired = 0;
    int calibrations = 0;
    for (int step = 0; step < 600; ++step) {
        // The ship is away for a while; now and then frames are lost.
        game.shipShown = step < 300 || step >= 340;
        const int lost = step % 97 == 50 ? 2 : 0;
        const GameStatus* gs = nullptr;
        for (int f = 0; f <= lost; ++f) gs = &game.play(keys);
        const int32_t calibBefore = ai.lastCalibFrame;

        const long before = gNewCalls.load();
        keys = ai.process(*gs, lost).keys;
        allocations += gNewCalls.load() - before;

        fired += (keys & KeysPacket::kFire) ? 1 : 0;
        calibrations += ai.lastCalibFrame != calibBefore ? 1 : 0;
    }
    EXPECT_EQ(allocations, 0);
    // The run exercised the firing and calibration paths.
    EXPECT_GT(fired, 10);
    EXPECT_GT(calibrations, 3);
}

}  // namespace
