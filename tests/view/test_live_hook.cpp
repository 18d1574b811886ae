/*
 * Tests how a game is set up to be watched live: taking the view address and frame rate from the
 * command line, and wrapping the game rules so that their frames are paced. The two tests share
 * nothing. The second drives a wrapped and a plain game with the same input and expects them to
 * stay equal.
 */
#include "server/live_hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/game_rules.h"

namespace fels {
namespace {

TEST(ViewOption, TakenOutOfTheArgumentsWithRealTimeUnlessPacingWasGiven) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string address;
        double fps;
        // Arguments expected to remain. The first row gains a trailing --fps because it names no
        // pacing; rows with --lockstep or --fps gain nothing, and --fps stays even though its
        // value is read.
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {{"--view", "127.0.0.1:8080", "--seed", "3"},
         true,
         "127.0.0.1:8080",
         60,
         {"--seed", "3", "--fps"}},
        {{"--view=127.0.0.2:9", "--lockstep"}, true, "127.0.0.2:9", 60, {"--lockstep"}},
        {{"--fps", "30", "--view", "8080"}, true, "8080", 30, {"--fps", "30"}},
        {{"--fps=120", "--baseline", "--view", "1:2"},
         true,
         "1:2",
         120,
         {"--fps=120", "--baseline"}},
        {{"--fps", "--view", "1:2"}, true, "1:2", 60, {"--fps"}},
        {{"--seed", "1"}, true, "", 60, {"--seed", "1"}},
        {{"--seed", "1", "--view"}, false, "", 60, {}},
        {{"--view="}, false, "", 60, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        ViewOption view;
        ASSERT_EQ(takeViewOption(args, view), c.ok) << c.args.front();
        // After a refusal neither output is compared, so the other fields of such a row have no
        // effect.
        if (!c.ok) continue;
        EXPECT_EQ(view.address, c.address);
        EXPECT_EQ(view.fps, c.fps) << c.args.front();
        EXPECT_EQ(args, c.rest) << c.args.front();
    }
}

TEST(ViewedRules, PassesTheGameThroughAndPacesItsFrames) {
    view::LiveView live;  // not started: publishing only fills its buffer
    constexpr double kFps = 200;
    ViewedRules viewed(std::make_unique<GameRules>(8, GameOptions{}), live, kFps);
    GameRules plain(8, GameOptions{});
    DisplayList a, b;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 20; ++n) {
        viewed.writeDisplayList(a);
        plain.writeDisplayList(b);
        ASSERT_EQ(a, b) << n;
        viewed.step(0x52);
        plain.step(0x52);
    }
    // Twenty frames at 200 per second span 19 gaps of 5 ms, so at least 95 ms must pass.
    const auto took = std::chrono::steady_clock::now() - start;
    // Frame 19 is due 19 frame times after frame 0: pacing never lets the frames run ahead.
    EXPECT_GE(took, std::chrono::duration<double>(19 / kFps));
    EXPECT_EQ(viewed.stats().score, plain.stats().score);
    EXPECT_EQ(viewed.ships(), plain.ships());
    EXPECT_EQ(viewed.over(), plain.over());
}

}  // namespace
}  // namespace fels
