// Screen decoding: turns one frame's display list into the objects on screen.
#pragma once

#include <cstdint>

// A point in screen units: the coordinates of the display list, 0..1023 on both axes as
// decoded. Histories and predictions may hold values outside that range.
struct Position {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct RockInfo {
    int x;      // beam x when the rock was drawn, 0..1023
    int y;      // beam y, 0..1023
    int type;   // outline 1..4
    int scale;  // scale in force when drawn, 0..15
};

// The objects decoded from one frame. Only the two flags and the two counts are reset by each
// decoding; the other fields mean something only while their flag or count covers them.
struct GameStatus {
    static constexpr int kMaxRocks = 100;
    static constexpr int kMaxShots = 10;

    bool shipPresent = false;
    int shipX = 0;
    int shipY = 0;
    bool saucerPresent = false;
    int saucerX = 0;
    int saucerY = 0;
    int saucerScale = 0;
    int rockCount = 0;
    RockInfo rocks[kMaxRocks] = {};
    int shotCount = 0;
    Position shots[kMaxShots] = {};
};

inline constexpr int kVectorRamBytes = 1024;

// Decodes the kVectorRamBytes-byte display list (512 words, low byte first) into `status` in one
// pass. Resets the two flags and the two counts; other fields keep their old values unless this
// frame writes them.
void decodeScreen(const uint8_t* vectorRam, GameStatus& status);
