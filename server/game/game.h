// The game's rules, stepped one frame at a time. No sockets, no clocks: the match runner feeds
// it keys and takes display lists, so tests can step it frame by frame.
#pragma once

#include <cstdint>
#include <span>

#include "format/display_list.h"
#include "server/game/game_random.h"
#include "server/game/game_state.h"

namespace fels {

struct GameOptions {
    bool continueAfterGameOver = false;  // --continue: a new game starts 120 frames after game over
};

// What the match report shows of the game itself. Hits count only what the player's shots
// destroyed, so hits / shotsFired is the accuracy; rocks and saucers destroyed by ramming them
// score but are not hits.
struct GameStats {
    int64_t score = 0;
    int wavesCleared = 0;
    int shipsLost = 0;
    int shotsFired = 0;
    int hitsLargeRock = 0;
    int hitsMediumRock = 0;
    int hitsSmallRock = 0;
    int hitsLargeSaucer = 0;
    int hitsSmallSaucer = 0;
    int gamesOver = 0;
    int saucersDestroyed = 0;  // by the player: shots and ramming
    int rocksRammed = 0;       // rocks destroyed by colliding with the ship

    int hits() const {
        return hitsLargeRock + hitsMediumRock + hitsSmallRock + hitsLargeSaucer + hitsSmallSaucer;
    }
};

class Game {
  public:
    Game(uint64_t seed, const GameOptions& options);

    // Frame number of the current frame; the match starts at frame 0.
    uint32_t frame() const;
    // Computes frame n+1 from frame n and the keys byte that answers frame n.
    void step(uint8_t keys);
    // The display list of the current frame, exactly as frame datagrams carry it.
    void writeDisplayList(std::span<uint8_t, list::kDisplayListBytes> out) const;

    const GameStats& stats() const;
    // Ships left, the one on screen included.
    int ships() const;
    // The last ship was lost and no new game follows.
    bool over() const;
    // Number of the current wave, from 1.
    int wave() const { return state_.wave; }

    // The current frame's state. Tests edit it between steps to set up scenarios; the rules
    // keep working on whatever it holds (within the documented ranges).
    const GameState& state() const { return state_; }
    GameState& editState() { return state_; }

  private:
    void startWave(int wave);
    void startNewGame();
    void moveAll();
    void runSaucer();
    void spawnSaucer();
    void saucerFires();
    void collide();
    // The first rock, in list order, not destroyed this frame whose centre is closer to
    // (x8, y8) than its radius plus `extraUnits` (at most the ship's or a saucer's radius); the
    // rock count when there is none. Within collide(), which sets up reachX_ and reachSpan_.
    size_t firstRockWithin(int32_t x8, int32_t y8, int extraUnits) const;
    // Marks rock i destroyed this frame: it leaves the list, and splits, after all contacts.
    void destroyRock(size_t i);
    // A ship's shot against the rocks in list order, then the saucer; true when it hit.
    bool shipShotHits(const Shot& shot);
    // A saucer's shot against the rocks, for no score; true when it hit.
    bool saucerShotHits(const Shot& shot);
    // The ship against rocks, the saucer and the saucer's shots: the first contact counts and
    // is destroyed; true when there was one.
    bool shipHit();
    // The saucer and the first rock it touches destroy each other, for no score.
    void saucerMeetsRock();
    // Survivors keep their order; fragments of the rocks destroyed join the end, up to the
    // rock cap.
    void splitDestroyedRocks();
    void addScore(int points);
    void destroyShip();
    void destroySaucer();
    void addDebris(int32_t x8, int32_t y8, int scale);
    bool centreClear() const;

    GameOptions options_;
    Random random_;
    uint32_t frame_ = 0;
    GameState state_;
    GameStats stats_;
    // Scratch for one step's collisions, kept to avoid allocating every frame.
    std::vector<Rock> destroyedRocks_;
    // Per rock, what a point at x8 needs to be apart from it on x: |torusDelta(rock x8 - x8)| >=
    // radius8 + extra8 exactly when (reachX + extra8 - x8) mod the width >= span + 2 extra8, for
    // radius8 + extra8 up to half the width. reachX is the rock's x8 + radius8 - 1 and span is
    // 2 radius8 - 1, or far below 0 once the rock is destroyed in this step. Both are padded
    // with such entries to whole blocks, so that the test runs on several rocks at once.
    std::vector<int32_t> reachX_;
    std::vector<int32_t> reachSpan_;
};

}  // namespace fels
