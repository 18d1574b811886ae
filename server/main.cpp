// felsserver: the game server the player is measured against. See `felsserver --help`.
#include <memory>
#include <string>
#include <vector>

#include "game_rules.h"
#include "server_main.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    fels::ServerIo io;
    io.handleSignals = true;
    return fels::runServer(
        args,
        [](uint64_t seed, const fels::GameOptions& options) {
            return std::make_unique<fels::GameRules>(seed, options);
        },
        io);
}
