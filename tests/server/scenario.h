// Scenario helpers: a game emptied of rocks and saucer, and builders for placing things.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "server/game/game.h"
#include "server/game/game_state.h"

namespace fels::test {

inline constexpr uint8_t kIdle = 0x40;
inline constexpr uint8_t kFire = 0x42;
inline constexpr uint8_t kLeft = 0x50;
inline constexpr uint8_t kRight = 0x48;

// Eighths of a screen position.
inline constexpr int32_t e(double units) {
    return static_cast<int32_t>(units * 8);
}

inline Rock rockAt(double x, double y, RockSize size = RockSize::Large, int32_t vx8 = 0,
                   int32_t vy8 = 0, int outline = 1) {
    Rock r;
    r.x8 = e(x);
    r.y8 = e(y);
    r.vx8 = vx8;
    r.vy8 = vy8;
    r.size = size;
    r.outline = outline;
    return r;
}

inline Shot shotAt(double x, double y, int framesLeft = 50, int32_t vx8 = 0, int32_t vy8 = 0) {
    return Shot{e(x), e(y), vx8, vy8, framesLeft};
}

// A saucer that neither turns nor fires nor moves for a long while.
inline Saucer saucerAt(double x, double y, SaucerSize size = SaucerSize::Large) {
    Saucer u;
    u.x8 = e(x);
    u.y8 = e(y);
    u.vx8 = 0;
    u.vy8 = 0;
    u.size = size;
    u.framesToTurn = 1'000'000;
    u.framesToFire = 1'000'000;
    return u;
}

// A seeded game with the field emptied: no rocks, no wave to come, no saucer for a long while.
class QuietGame : public ::testing::Test {
  protected:
    explicit QuietGame(GameOptions options = {}) : game(7, options) { quiet(); }

    void quiet() {
        GameState& s = game.editState();
        s.rocks.clear();
        s.waveActive = false;
        s.nextWaveFrame.reset();
        s.saucer.reset();
        s.framesToSaucer = 1'000'000;
    }

    GameState& state() { return game.editState(); }
    void steps(int n, uint8_t keys = kIdle) {
        for (int i = 0; i < n; ++i) game.step(keys);
    }
    DisplayList list() const {
        DisplayList l{};
        game.writeDisplayList(l);
        return l;
    }

    Game game;
};

}  // namespace fels::test
