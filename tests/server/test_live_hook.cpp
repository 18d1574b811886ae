/*
 * Checks the view option of the server's command line and the wrapper that shows a game while it
 * is played. The option tests go through Watched, which parses one argument list in its
 * constructor and keeps the outcome, options and error text for the assertions. The last test
 * steps a wrapped and a plain game side by side with the same keys, so a difference in their
 * frames or final state comes from the wrapper.
 */
#include "server/live_hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "server/game_adapter.h"
#include "server/net/options.h"

namespace fels {
namespace {

// felsserver's table with the view's option, parsed as felsserver's main parses it.
struct Watched {
    cli::Outcome outcome = cli::Outcome::Error;
    ServerOptions options;
    ViewOption view;
    std::string errors;

    explicit Watched(const std::vector<std::string>& args) {
        ServerCommandLine commandLine(options);
        addViewOption(commandLine.parser(), view);
        // Temporary files take whatever parse prints, so the test output stays clean; closing them
        // deletes them.
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        outcome = commandLine.parse(args, out, err);
        std::fclose(out);
        // Copied into the member because commandLine, and its parser with it, ends with this
        // constructor.
        errors = commandLine.parser().error();
        std::fclose(err);
        // Runs only after a successful parse, so on an error the pacing is not adjusted for the
        // view.
        if (outcome == cli::Outcome::Run) applyViewOption(commandLine.parser(), view, options);
    }
};

TEST(ViewOption, AWatchedMatchRunsInRealTimeUnlessPacingWasGiven) {
    struct Case {
        std::vector<std::string> args;
        std::string address;
        Pacing pacing;
        double fps;  // the viewer's
    };
    // The rows cover both option spellings and orders. A bare --fps takes no number from the
    // --view behind it and leaves the viewer at 60, and without --view the match stays in
    // lockstep.
    const Case cases[] = {
        {{"--view", "127.0.0.1:8080", "--seed", "3"}, "127.0.0.1:8080", Pacing::RealTime, 60},
        {{"--view=127.0.0.2:9", "--lockstep"}, "127.0.0.2:9", Pacing::Lockstep, 60},
        {{"--fps", "30", "--view", "8080"}, "8080", Pacing::RealTime, 30},
        {{"--fps=120", "--baseline", "--view", "1.2.3.4:2"}, "1.2.3.4:2", Pacing::RealTime, 120},
        {{"--fps", "--view", "1.2.3.4:2"}, "1.2.3.4:2", Pacing::RealTime, 60},
        {{"--seed", "1"}, "", Pacing::Lockstep, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Watched w(c.args);
        ASSERT_EQ(w.outcome, cli::Outcome::Run) << w.errors;
        EXPECT_EQ(w.view.address, c.address);
        EXPECT_EQ(w.options.pacing, c.pacing);
        EXPECT_EQ(w.view.fps, c.fps);
    }
}

TEST(ViewOption, IsCheckedLikeEveryOtherOption) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--seed", "1", "--view"}, "--view needs a value (ADDR)"},
        {{"--view="}, "bad value '' for --view: expected HOST:PORT or a port"},
        {{"--view", "here:80"}, "bad value 'here:80' for --view"},
        {{"--view", "99999"}, "bad value '99999' for --view"},
        {{"--view", "1", "--view", "2"}, "--view is given more than once"},
        {{"--view", "1", "--fps", "0"}, "bad value '0' for --fps"},
    };
    for (const auto& c : cases) {
        const Watched w(c.args);
        EXPECT_EQ(w.outcome, cli::Outcome::Error) << c.error;
        // rfind from position 0 matches only at the start, so each row needs to give just the
        // beginning of the message.
        EXPECT_EQ(w.errors.rfind(c.error, 0), 0u) << w.errors;
    }
}

TEST(ViewedRules, PassesTheGameThroughAndPacesItsFrames) {
    view::LiveView live;  // not started: publishing only fills its buffer
    // At 200 frames a second a frame takes 5 ms, so the 20 frames below need at least 19 * 5 = 95
    // ms.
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
    const auto took = std::chrono::steady_clock::now() - start;
    // Frame 19 is due 19 frame times after frame 0: pacing never lets the frames run ahead.
    EXPECT_GE(took, std::chrono::duration<double>(19 / kFps));
    // The loop compares each frame before its step, so these checks are what covers the state
    // after the 20th step.
    EXPECT_EQ(viewed.stats().score, plain.stats().score);
    EXPECT_EQ(viewed.ships(), plain.ships());
    EXPECT_EQ(viewed.over(), plain.over());
}

}  // namespace
}  // namespace fels
