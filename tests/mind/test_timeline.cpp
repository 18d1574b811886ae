// The timeline's marks, read from the display lists alone (view/timeline.h), against what the
// game itself counted, over a match the player plays in process: ships lost, waves cleared and
// saucers coming, each at its frame.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "link/frame_step.h"
#include "server/game/game.h"
#include "view/timeline.h"

namespace fels::mind {
namespace {

TEST(MindTimeline, MarksFallOnTheFramesTheGameCounted) {
    Game game(5, GameOptions{true});
    auto ai = std::make_unique<AIControl>();
    FrameStep loop(*ai);
    view::TimelineBuilder timeline;
    std::vector<uint32_t> shipsLost, wavesCleared, saucers;
    GameStats before = game.stats();
    bool saucerBefore = false;
    DisplayList list{};
    FramePacket packet{};
    for (uint32_t n = 0; n < 9000; ++n) {
        game.writeDisplayList(list);
        const GameStats& now = game.stats();
        if (n > 0) {
            // What the game counted in the step that made this frame's list.
            if (now.shipsLost > before.shipsLost) shipsLost.push_back(n);
            if (now.wavesCleared > before.wavesCleared) wavesCleared.push_back(n);
            if (game.state().saucer && !saucerBefore) saucers.push_back(n);
        }
        before = now;
        saucerBefore = game.state().saucer.has_value();
        timeline.add(n, list, false);

        std::memcpy(packet.vectorRam, list.data(), sizeof packet.vectorRam);
        packet.frameNumber = static_cast<uint8_t>(n);
        // As the server would: the frame echoes the keys datagram just sent.
        packet.ping = loop.nextKeys().ping;
        loop.receive(packet);
        game.step(loop.keysPacket().keys);
    }
    // A match with something to mark.
    ASSERT_GE(shipsLost.size(), 1u);
    ASSERT_GE(wavesCleared.size(), 2u);
    ASSERT_GE(saucers.size(), 3u);
    EXPECT_EQ(timeline.shipsLost().frames, shipsLost);
    EXPECT_EQ(timeline.wavesCleared().frames, wavesCleared);
    EXPECT_EQ(timeline.saucers().frames, saucers);
    EXPECT_TRUE(timeline.framesDropped().frames.empty());
}

TEST(MindTimeline, DroppedFramesMakeRuns) {
    view::TimelineBuilder timeline;
    DisplayList list{};
    list[0] = 0x01;
    list[1] = 0xE0;
    for (uint32_t n = 0; n < 40; ++n)
        timeline.add(n, list, (n >= 5 && n < 8) || n == 20 || n == 39);
    EXPECT_EQ(timeline.framesDropped().frames, (std::vector<uint32_t>{5, 20, 39}));
    EXPECT_EQ(timeline.framesDropped().lengths, (std::vector<uint32_t>{3, 1, 1}));
}

}  // namespace
}  // namespace fels::mind
