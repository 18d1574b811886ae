// The match runner's view of the real rules: fels::Game behind the Rules interface.
#pragma once

#include "server/game/game.h"
#include "server/net/rules_interface.h"

namespace fels {

class GameRules : public Rules {
  public:
    GameRules(uint64_t seed, const GameOptions& options) : game_(seed, options) {}
    void step(uint8_t keys) override { game_.step(keys); }
    void writeDisplayList(std::span<uint8_t, list::kDisplayListBytes> out) const override {
        game_.writeDisplayList(out);
    }
    GameStats stats() const override { return game_.stats(); }
    int ships() const override { return game_.ships(); }
    bool over() const override { return game_.over(); }
    const Game& game() const { return game_; }

  private:
    Game game_;
};

}  // namespace fels
