// felsserver: the game server the player is measured against. See `felsserver --help`.
#include <cstdio>
#include <memory>
#include <string>

#include "server/game_adapter.h"
#include "server/live_hook.h"
#include "server/net/options.h"
#include "server/net/server_main.h"

int main(int argc, char** argv) {
    fels::ServerOptions options;
    fels::ServerCommandLine commandLine(options);
    fels::ViewOption view;
    // The parser's handler keeps a reference to view and fills it during parsing, so this comes
    // before parse; applyViewOption reads the address and which options were given, so it comes
    // after.
    fels::addViewOption(commandLine.parser(), view);
    if (const auto done = cli::exitStatus(commandLine.parser().parse(argc, argv))) return *done;
    fels::applyViewOption(commandLine.parser(), view, options);

    // Only a watched match has a live view.
    std::unique_ptr<fels::view::LiveView> live;
    if (!view.address.empty()) {
        live = std::make_unique<fels::view::LiveView>();
        std::string error;
        // A view that fails to start ends the program before a match runs, instead of playing on
        // unwatched.
        if (!live->start(view.address, error)) {
            std::fprintf(stderr, "felsserver: %s\n", error.c_str());
            return fels::kExitError;
        }
        std::fprintf(stderr, "felsserver: watch at %s\n", live->url().c_str());
    }
    fels::ServerIo io;
    io.handleSignals = true;
    return fels::runServer(
        options,
        [&](uint64_t seed, const fels::GameOptions& game) -> std::unique_ptr<fels::Rules> {
            // The lambda borrows live and view, which outlive the runServer call. With a view,
            // ViewedRules takes ownership of the game's rules but only refers to *live.
            auto rules = std::make_unique<fels::GameRules>(seed, game);
            if (!live) return rules;
            return std::make_unique<fels::ViewedRules>(std::move(rules), *live, view.fps);
        },
        io);
}
