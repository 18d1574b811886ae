// A small stand-in for the game, for tests that run the player over many frames: rocks drift and
// split when hit, a saucer crosses now and then, and the ship's shots fly along the shot table
// row of its true heading. One GameStatus per game frame; the keys held act on the next frame.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "ai/ai.h"

class ScriptedGame {
  public:
    ScriptedGame(uint32_t seed, int rockCount) : rng_(seed) {
        for (int i = 0; i < rockCount; ++i) spawnRock(kLargeRockScale);
    }

    // Plays one game frame with `keys` held (fire acts on its press only) and returns what the
    // screen shows at its end.
    const GameStatus& play(uint8_t keys) {
        ++frame_;
        const bool firePress = (keys & KeysPacket::kFire) && !(lastKeys_ & KeysPacket::kFire);
        lastKeys_ = keys;
        if (shipShown) {
            // A shot leaves with the direction held before this frame's turn and is displayed
            // from the next frame on.
            if (firePress && shots_.size() < kOwnShotLimit) shots_.push_back({trueHeading, -2});
            if (keys & KeysPacket::kLeft) ++trueHeading;
            if (keys & KeysPacket::kRight) --trueHeading;
        }
        moveRocks();
        moveShots();
        if (rocks_.empty()) {
            for (int i = 0; i < 4; ++i) spawnRock(kLargeRockScale);
        }
        saucerShown_ = frame_ % 400 >= 150 && frame_ % 400 < 260;
        return render();
    }

    bool shipShown = true;
    uint8_t trueHeading = 0;

  private:
    static constexpr size_t kOwnShotLimit = 4;
    static constexpr size_t kRockLimit = 27;

    struct Rock {
        int x8, y8, vx, vy;
        int scale, type;
    };
    struct Shot {
        uint8_t row;
        int entry;  // shot table entry displayed now; negative before the first display
    };

    static int radiusOf(int scale) { return scale == 0 ? 31 : scale == 15 ? 15 : 7; }

    void spawnRock(int scale, int x8 = -1, int y8 = -1) {
        std::uniform_int_distribution<int> v(-24, 24);
        std::uniform_int_distribution<int> type(1, 4);
        if (x8 < 0) {
            // Away from the ship: along the edges of the playfield.
            std::uniform_int_distribution<int> along(0, 1023);
            x8 = 8 * along(rng_);
            y8 = 8 * (rng_() % 2 ? 140 : 880);
        }
        rocks_.push_back({x8, y8, v(rng_), v(rng_), scale, type(rng_)});
    }

    void moveRocks() {
        for (Rock& r : rocks_) {
            r.x8 = ((r.x8 + r.vx) % (8 * 1024) + 8 * 1024) % (8 * 1024);
            const int y = r.y8 + r.vy - 8 * 128;
            r.y8 = ((y % (8 * 768)) + 8 * 768) % (8 * 768) + 8 * 128;
        }
    }

    void moveShots() {
        for (size_t i = 0; i < shots_.size();) {
            Shot& s = shots_[i];
            if (++s.entry < 0) {
                ++i;
                continue;
            }
            const ShotEntry& e = ShotTable[s.row][s.entry < kShotEntries ? s.entry : 0];
            bool gone = s.entry >= kShotEntries || (e.x == 0 && e.y == 0);
            if (!gone) gone = hitRock(Position{e.x, e.y});
            if (gone) {
                shots_.erase(shots_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }

    bool hitRock(Position p) {
        wrapPos(p);
        for (size_t i = 0; i < rocks_.size(); ++i) {
            const Rock r = rocks_[i];
            const int dx = p.x - r.x8 / 8;
            const int dy = p.y - r.y8 / 8;
            const int rad = radiusOf(r.scale);
            if (dx * dx + dy * dy >= rad * rad) continue;
            rocks_.erase(rocks_.begin() + static_cast<long>(i));
            const int smaller = r.scale == 0 ? 15 : r.scale == 15 ? 14 : -1;
            for (int n = 0; n < 2 && smaller >= 0 && rocks_.size() < kRockLimit; ++n)
                spawnRock(smaller, r.x8, r.y8);
            return true;
        }
        return false;
    }

    const GameStatus& render() {
        gs_.shipPresent = shipShown;
        gs_.shipX = kShipStart.x;
        gs_.shipY = kShipStart.y;
        gs_.saucerPresent = saucerShown_;
        gs_.saucerX = (frame_ * 3) % 1024;
        gs_.saucerY = 300;
        gs_.saucerScale = 15;
        gs_.rockCount = 0;
        for (const Rock& r : rocks_)
            gs_.rocks[gs_.rockCount++] = RockInfo{r.x8 / 8, r.y8 / 8, r.type, r.scale};
        gs_.shotCount = 0;
        for (const Shot& s : shots_) {
            if (s.entry < 0) continue;
            const ShotEntry& e = ShotTable[s.row][s.entry];
            Position p{e.x, e.y};
            wrapPos(p);
            gs_.shots[gs_.shotCount++] = p;
        }
        return gs_;
    }

    std::mt19937 rng_;
    std::vector<Rock> rocks_;
    std::vector<Shot> shots_;
    bool saucerShown_ = false;
    int frame_ = 0;
    uint8_t lastKeys_ = 0;
    GameStatus gs_;
};
