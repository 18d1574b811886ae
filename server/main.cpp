// felsserver: the game server the player is measured against. See `felsserver --help`.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server/game_rules.h"
#include "server/live_hook.h"
#include "server/net/server_main.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    fels::ViewOption view;
    if (!fels::takeViewOption(args, view)) {
        std::fprintf(stderr, "felsserver: --view needs an address, HOST:PORT\n");
        return fels::kExitUsage;
    }
    // Only a watched match has a live view: its HTTP server ignores SIGPIPE, process-wide.
    std::unique_ptr<fels::view::LiveView> live;
    if (!view.address.empty()) {
        live = std::make_unique<fels::view::LiveView>();
        std::string error;
        if (!live->start(view.address, error)) {
            std::fprintf(stderr, "felsserver: %s\n", error.c_str());
            return fels::kExitError;
        }
        std::fprintf(stderr, "felsserver: watch at %s\n", live->url().c_str());
    }
    fels::ServerIo io;
    io.handleSignals = true;
    const int status = fels::runServer(
        args,
        [&](uint64_t seed, const fels::GameOptions& options) -> std::unique_ptr<fels::Rules> {
            auto rules = std::make_unique<fels::GameRules>(seed, options);
            if (!live) return rules;
            return std::make_unique<fels::ViewedRules>(std::move(rules), *live, view.fps);
        },
        io);
    if (std::find(args.begin(), args.end(), "--help") != args.end())
        std::fputs(fels::kViewUsage, stdout);
    return status;
}
