// The player against the real game when the lag that the echo does not show changes in the
// middle of a match, as on a server that comes under load: its estimate follows within seconds.
// The keys go through a delay line whose length changes; the echo is left
// out, as felsserver's --keys-delay leaves it out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "ai/ai.h"
#include "server/game/game.h"

namespace {

// The lag in force from frame `from` on.
struct Phase {
    uint32_t from;
    int lag;
};

struct Followed {
    std::vector<int> framesToFollow;  // per change after the first phase; -1 never
};

Followed play(uint64_t seed, const std::vector<Phase>& phases, uint32_t frames) {
    fels::Game game(seed, fels::GameOptions{});
    auto ai = std::make_unique<AIControl>();
    fels::DisplayList list{};
    GameStatus gs;
    std::deque<uint8_t> line;  // keys on their way, oldest first
    Followed out;
    size_t phase = 0;
    uint32_t changedAt = 0;
    bool following = false;
    for (uint32_t n = 0; n < frames && !game.over(); ++n) {
        if (phase + 1 < phases.size() && n == phases[phase + 1].from) {
            ++phase;
            changedAt = n;
            following = true;
            out.framesToFollow.push_back(-1);
        }
        game.writeDisplayList(list);
        decodeScreen(list.data(), gs);
        line.push_back(ai->process(gs, 0, 0).keys);
        if (following && ai->hiddenLag.frames() == phases[phase].lag) {
            out.framesToFollow.back() = static_cast<int>(n - changedAt);
            following = false;
        }
        // A longer line holds the last keys for the frames it gains; a shorter one skips.
        const size_t want = static_cast<size_t>(phases[phase].lag) + 1;
        while (line.size() < want) line.push_front(line.front());
        while (line.size() > want) line.pop_front();
        game.step(line.front());
    }
    return out;
}

TEST(LagChange, TheEstimateFollowsWithinSecondsOfAChange) {
    constexpr uint32_t kMinute = 3600;
    const std::vector<Phase> phases = {{0, 1}, {kMinute, 4}, {2 * kMinute, 2}, {3 * kMinute, 0}};
    std::vector<int> follow;
    int never = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        const Followed f = play(seed, phases, 4 * kMinute);
        for (int t : f.framesToFollow) {
            if (t < 0) {
                ++never;
            } else {
                follow.push_back(t);
            }
        }
    }
    ASSERT_FALSE(follow.empty());
    std::sort(follow.begin(), follow.end());
    const int median = follow[follow.size() / 2];
    std::printf("changes followed: %zu of %zu; frames to follow: median %d, largest %d\n",
                follow.size(), follow.size() + static_cast<size_t>(never), median, follow.back());
    // A change is followed in the median within four seconds, and none takes more than ten.
    EXPECT_LE(median, 240);
    EXPECT_LE(follow.back(), 600);
    // A game that ends early leaves its later changes unfollowed, no others.
    EXPECT_LE(never, 3);
}

}  // namespace
