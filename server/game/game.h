// The game's rules, stepped one frame at a time. No sockets, no clocks: the match runner feeds
// it keys and takes display lists, so tests can step it frame by frame.
#pragma once

#include <array>
#include <cstdint>

namespace fels {

inline constexpr int kDisplayListBytes = 1024;
using DisplayList = std::array<uint8_t, kDisplayListBytes>;

struct GameOptions {
    bool continueAfterGameOver = false;  // --continue: a new game starts 120 frames after game over
};

// What the match report shows of the game itself.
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
};

class Game {
public:
    Game(uint64_t seed, const GameOptions& options);

    // Frame number of the current frame; the match starts at frame 0.
    uint32_t frame() const;
    // Computes frame n+1 from frame n and the keys byte that answers frame n.
    void step(uint8_t keys);
    // The display list of the current frame, exactly as frame datagrams carry it.
    void writeDisplayList(DisplayList& out) const;

    const GameStats& stats() const;
    // Ships left, the one on screen included.
    int ships() const;
    // The last ship was lost and no new game follows.
    bool over() const;

    // ... (state held by the implementation)
};

}  // namespace fels
