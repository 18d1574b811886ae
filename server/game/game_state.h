// The whole state of one match's game, open for inspection. Tests edit it to set up scenarios;
// the match runner only reads it through Game.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace fels {

enum class RockSize : uint8_t { Large, Medium, Small };
enum class SaucerSize : uint8_t { Large, Small };

// Positions are in eighths of a screen unit (x8 0..8191, y8 1024..7167), velocities in eighths
// per frame.
struct Rock {
    int32_t x8 = 0;
    int32_t y8 = 0;
    int32_t vx8 = 0;
    int32_t vy8 = 0;
    RockSize size = RockSize::Large;
    int outline = 1;  // 1..4: which of the four rock drawings
};

struct Saucer {
    int32_t x8 = 0;  // does not wrap: the saucer leaves when it passes 0 or 8191
    int32_t y8 = 0;
    int32_t vx8 = 0;  // +16 or -16
    int32_t vy8 = 0;  // 0, +16 or -16
    SaucerSize size = SaucerSize::Large;
    int framesToTurn = 0;  // frames until the vertical speed is drawn again
    int framesToFire = 0;  // frames until the next shot
};

struct Shot {
    int32_t x8 = 0;
    int32_t y8 = 0;
    int32_t vx8 = 0;
    int32_t vy8 = 0;
    // Frames this shot still exists, the current one included; it is removed when this reaches
    // 0 at the start of a step. A ship's shot starts at 73 and is hidden while it is 73.
    int framesLeft = 0;
};

struct Ship {
    bool present = true;
    uint8_t direction = 64;       // 256 units per turn, 0 = +x, 64 = +y
    uint32_t destroyedFrame = 0;  // frame of the last destruction; meaningful while absent
};

// Something to see where a thing was destroyed; never collides.
struct Debris {
    int x = 0;  // screen units
    int y = 0;
    int scale = 0;  // scale of the destroyed thing: 0, 15 or 14
    int framesLeft = 0;
};

struct GameState {
    std::vector<Rock> rocks;        // in drawing and collision order
    std::optional<Saucer> saucer;   // at most one
    std::vector<Shot> shipShots;    // oldest first, at most 4
    std::vector<Shot> saucerShots;  // oldest first, at most 2
    Ship ship;
    std::vector<Debris> debris;  // oldest first

    int64_t score = 0;
    int64_t nextBonusScore = 10000;  // a reserve ship is added when the score reaches this
    int ships = 3;                   // ships left, the one on screen (or about to return) included
    int wave = 0;                    // number of the current or last wave, from 1
    bool waveActive = false;         // rocks of the current wave are still flying
    std::optional<uint32_t> nextWaveFrame;  // frame in which the next wave starts
    int framesToSaucer = 0;                 // while no saucer: frames until one enters
    bool gameOver = false;                  // the last ship was lost
    std::optional<uint32_t> newGameFrame;   // with --continue: frame in which a new game starts
    uint8_t previousKeys = 0;               // keys applied in the step before, for the fire edge
};

}  // namespace fels
