// The tracking update runs on the per-frame path and must not touch the heap. This executable
// replaces the global allocation functions with counting ones (on top of malloc, so the
// sanitizers still see every block) and counts what a few hundred updates allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "ai/ai.h"
#include "tests/ai/track_scene.h"

namespace {

std::atomic<long> allocations{0};

void* countedAlloc(std::size_t n) {
    ++allocations;
    return std::malloc(n == 0 ? 1 : n);
}
void* countedAlignedAlloc(std::size_t n, std::align_val_t align) {
    ++allocations;
    const std::size_t a = static_cast<std::size_t>(align);
    return std::aligned_alloc(a, (n + a - 1) / a * a);  // the size must be a multiple of a
}
void* orThrow(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) {
    return orThrow(countedAlloc(n));
}
void* operator new[](std::size_t n) {
    return orThrow(countedAlloc(n));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return countedAlloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return countedAlloc(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return orThrow(countedAlignedAlloc(n, a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return orThrow(countedAlignedAlloc(n, a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return countedAlignedAlloc(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return countedAlignedAlloc(n, a);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

int* volatile sink = nullptr;

// The replacement is the one in use (also under the address sanitizer, which brings its own).
TEST(TrackingAllocation, CounterSeesAllocations) {
    const long before = allocations;
    sink = new int(42);
    delete sink;
    std::vector<int> v(100);
    EXPECT_EQ(allocations - before, 2);
}

// A few hundred frames of a busy screen, with lost frames now and then: no allocation at all.
TEST(TrackingAllocation, UpdateAllocatesNothing) {
    constexpr int kFrames = 400;
    const scene::Scene sc = scene::busyScene(27, 6, kFrames * 2, 7);
    struct Step {
        GameStatus gs;
        int lost;
    };
    std::vector<Step> steps(kFrames);
    int f = 0;
    for (int i = 0; i < kFrames; ++i) {
        steps[i].lost = i % 50 == 49 ? 2 : 0;
        f += steps[i].lost + 1;
        sc.render(f, steps[i].gs);
    }
    auto tracks = std::make_unique<TrackState>();

    const long before = allocations;
    for (const Step& s : steps) tracks->update(s.gs, s.lost);
    const long during = allocations - before;

    EXPECT_EQ(during, 0);
    // The scene did exercise the tracker: rocks and own shots were followed.
    EXPECT_EQ(tracks->rockCount, 27);
    EXPECT_EQ(tracks->shotCount, 6);
    int own = 0;
    for (int j = 0; j < tracks->shotCount; ++j) own += tracks->shots[j].state == AIShot::kOwn;
    EXPECT_GE(own, 4);
}

}  // namespace
