// Whole lockstep matches of felsbot against felsserver, replayed into the player without a
// network. The frames of a recording follow from the keys the recorded player sent, and the
// replayed player is the same code, so it must answer every frame with the recorded keys; with
// the straightforward searches (planner, hit and collision tests) in place of the player's it
// must answer the same again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/frame_step.h"
#include "tests/ai/reference_planner.h"
#include "tests/cross/match_replay.h"

namespace {

class RecordedMatch : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(replay::loadMatch(replay::recordingPath(GetParam()), match, error)) << error;
        // A whole match, and every frame but the last one answered.
        ASSERT_GE(match.frames.size(), 1000u);
        for (size_t n = 0; n + 1 < match.frames.size(); ++n)
            ASSERT_NE(match.answers[n], replay::kNoAnswer) << "frame " << n;
    }

    replay::RecordedMatch match;
};

TEST_P(RecordedMatch, ThePlayerAnswersWithTheRecordedKeys) {
    auto ai = std::make_unique<AIControl>();
    FrameStep loop(*ai);
    int fired = 0;
    for (size_t n = 0; n < match.frames.size(); ++n) {
        // Each frame answers the keys datagram sent before it, as in the frame loop: the echo
        // and the ping counter give the latency.
        loop.nextKeys();
        ASSERT_TRUE(loop.receive(match.frames[n])) << "frame " << n;
        const uint8_t keys = loop.keysPacket().keys;
        if (keys & KeysPacket::kFire) ++fired;
        if (match.answers[n] != replay::kNoAnswer) {
            ASSERT_EQ(keys, match.answers[n]) << "frame " << n;
        }
    }
    // A match played, not one idled away.
    EXPECT_GT(fired, 500);
}

TEST_P(RecordedMatch, TheStraightforwardSearchesGiveTheSameDecisions) {
    auto fast = std::make_unique<AIControl>();
    auto straight = std::make_unique<AIControl>();
    FrameStep loop(*fast);
    for (size_t n = 0; n < match.frames.size(); ++n) {
        loop.nextKeys();
        ASSERT_TRUE(loop.receive(match.frames[n])) << "frame " << n;
        const uint8_t keys = loop.keysPacket().keys;
        ASSERT_EQ(
            straight->process(loop.status(), loop.lost(), loop.latency(), kReferenceSearches).keys,
            keys)
            << "frame " << n;
        // The plans in hand too, field by field.
        const Plan& a = fast->plan;
        const Plan& b = straight->plan;
        ASSERT_EQ(a.valid, b.valid) << "frame " << n;
        ASSERT_TRUE(!a.valid || (a.turn == b.turn && a.waitFrames == b.waitFrames &&
                                 a.flightFrames == b.flightFrames && a.fireFrames == b.fireFrames))
            << "frame " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RecordedMatch, testing::ValuesIn(replay::kRecordedSeeds),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
