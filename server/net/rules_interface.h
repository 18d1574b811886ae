// What the match runner needs of the game. GameRules (server/game_adapter.h) adapts fels::Game;
// tests use small rules of their own that show in each display list which keys were applied.
#pragma once

#include <cstdint>
#include <span>

#include "server/game/game.h"

namespace fels {

class Rules {
  public:
    virtual ~Rules() = default;
    // Computes frame n+1 from frame n and the keys byte that answers frame n.
    virtual void step(uint8_t keys) = 0;
    // Writes all of the current frame's display list into `out`, which may hold anything before
    // (the match writes it in place in the frame datagram it sends next).
    virtual void writeDisplayList(std::span<uint8_t, list::kDisplayListBytes> out) const = 0;
    virtual GameStats stats() const = 0;
    virtual int ships() const = 0;  // ships left, the one on screen included
    virtual bool over() const = 0;  // no further frame follows
};

}  // namespace fels
