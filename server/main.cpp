// felsserver: the game server the player is measured against. See `felsserver --help`.
#include <memory>
#include <string>
#include <vector>

#include "game/game.h"
#include "server_main.h"

namespace {

// The match runner's view of the real rules.
class GameRules : public fels::Rules {
  public:
    GameRules(uint64_t seed, const fels::GameOptions& options) : game_(seed, options) {}
    void step(uint8_t keys) override { game_.step(keys); }
    void writeDisplayList(fels::DisplayList& out) const override { game_.writeDisplayList(out); }
    fels::GameStats stats() const override { return game_.stats(); }
    int ships() const override { return game_.ships(); }
    bool over() const override { return game_.over(); }

  private:
    fels::Game game_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    fels::ServerIo io;
    io.handleSignals = true;
    return fels::runServer(
        args,
        [](uint64_t seed, const fels::GameOptions& options) {
            return std::make_unique<GameRules>(seed, options);
        },
        io);
}
