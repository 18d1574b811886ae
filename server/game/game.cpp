/*
 * Advances the game one frame per keys byte, all on one GameState that Game owns. step() ages
 * shots and debris, fires, turns, moves, lets new rocks and the saucer in, settles collisions and
 * last decides on wave end and the ship's return. Positions are integers in eighths of a screen
 * unit on a field whose edges join, so distances go the shorter way round. collide() first builds
 * per-rock reach arrays that the hit tests share, and rocks keep their index until every contact
 * is settled. Random choices draw from one seeded generator, so the order of draws is part of the
 * outcome.
 */
#include "server/game/game.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include "server/game/game_numbers.h"
#include "server/game/keys.h"
#include "server/game/list_writer.h"

namespace fels {

using namespace rules;

namespace {

// The field's width is a power of two, so wrapping on x and the shorter way across its edges are
// masks: x8 mod 8192 taken upward for negative x8 too.
static_assert((kFieldWidthEighths & (kFieldWidthEighths - 1)) == 0);

// Masking gives -5 as 8187 and 8195 as 3. It suits x only: the field's height, 6144, is no power
// of two, so y needs wrapY().
int32_t wrapX(int32_t x8) {
    return x8 & (kFieldWidthEighths - 1);
}

int32_t wrapY(int32_t y8) {
    // Most positions are still on the field: no division for those.
    if (y8 >= kFieldYMinEighths && y8 <= kFieldYMaxEighths) return y8;
    // % keeps the sign of its left operand, so y8 = 1020 leaves -4, which is lifted to 6140 and
    // returned as 7164. One past the top, 7168, comes back as 1024.
    int32_t r = (y8 - kFieldYMinEighths) % kFieldHeightEighths;
    if (r < 0) r += kFieldHeightEighths;
    return r + kFieldYMinEighths;
}

// The shorter way from one coordinate to another across the wrapping edges.
int32_t torusDelta(int32_t d, int32_t period) {
    // Two positions on the field lie less than a period apart: no division for those.
    if (d <= -period || d >= period) d %= period;
    // The result lies in [-period/2, period/2). With a period of 8192, 8000 becomes -192, and
    // exactly half, 4096, becomes -4096.
    if (d >= period / 2) d -= period;
    if (d < -period / 2) d += period;
    return d;
}

// Stays squared to avoid a root, so callers must compare it with a squared radius that is also in
// eighths.
int64_t distance2(int32_t ax8, int32_t ay8, int32_t bx8, int32_t by8) {
    const int64_t dx = torusDelta(bx8 - ax8, kFieldWidthEighths);
    const int64_t dy = torusDelta(by8 - ay8, kFieldHeightEighths);
    return dx * dx + dy * dy;
}

// Centres closer than `units` screen units, measured in eighths and the shorter way round.
inline bool closer(int32_t ax8, int32_t ay8, int32_t bx8, int32_t by8, int units) {
    const int64_t r8 = 8 * static_cast<int64_t>(units);
    // Most pairs are apart on x alone; dx^2 >= r8^2 settles those without y.
    const int64_t dx = torusDelta(bx8 - ax8, kFieldWidthEighths);
    if (dx * dx >= r8 * r8) return false;
    const int64_t dy = torusDelta(by8 - ay8, kFieldHeightEighths);
    // Strict: centres exactly `units` apart do not touch. firstRockWithin() keeps the same rule,
    // while centreClear() counts the boundary as near.
    return dx * dx + dy * dy < r8 * r8;
}

int radiusUnits(RockSize size) {
    static constexpr int kUnits[] = {kLargeRockRadiusUnits, kMediumRockRadiusUnits,
                                     kSmallRockRadiusUnits};
    // kUnits is indexed by the enum's value, so a reordered RockSize must stop the build instead
    // of silently swapping radii.
    static_assert(static_cast<int>(RockSize::Large) == 0 &&
                  static_cast<int>(RockSize::Medium) == 1 &&
                  static_cast<int>(RockSize::Small) == 2);
    return kUnits[static_cast<size_t>(size)];
}

int radiusUnits(SaucerSize size) {
    return size == SaucerSize::Large ? kLargeSaucerRadiusUnits : kSmallSaucerRadiusUnits;
}

// Shots wrap on both axes, so crossing an edge does not end one; the saucer, by contrast, leaves
// the field on x.
void move(Shot& s) {
    s.x8 = wrapX(s.x8 + s.vx8);
    s.y8 = wrapY(s.y8 + s.vy8);
}

// Removes shots and debris whose time is up; the rest have one frame less to go.
template <typename T>
void age(std::vector<T>& items) {
    // Counts down before testing, so an item with 1 left goes now, before it moves again. A ship's
    // shot is made after this runs in step(): it keeps its 73 for the first frame and is removed
    // 73 steps later.
    for (T& item : items) --item.framesLeft;
    std::erase_if(items, [](const T& item) { return item.framesLeft <= 0; });
}

// A reservation, not a limit. The cap of 27 rocks, padded to 28, fits well inside it, so the lists
// need not reallocate in play.
constexpr int kRockCapacity = 64;
// Both the reservation and the hard limit that addDebris() enforces.
constexpr int kDebrisCapacity = 128;

// The rocks' x test runs on kReachLanes rocks at once, in the vector extension that GCC and
// Clang share (SSE2 on x86-64, plain registers elsewhere).
constexpr size_t kReachLanes = 4;
using Lanes = int32_t __attribute__((vector_size(kReachLanes * sizeof(int32_t))));

// A vector comparison sets a lane to all ones or to zero, so the two 8-byte halves OR to nonzero
// exactly when some lane passed.
bool anyLane(Lanes v) {
    uint64_t halves[2];
    static_assert(sizeof halves == sizeof v);
    std::memcpy(halves, &v, sizeof v);
    return (halves[0] | halves[1]) != 0;
}

// The span of a destroyed rock and of the padding: no u (0..8191) is below it, even with the
// largest 2 extra8 added.
constexpr int32_t kGoneSpan = INT32_MIN / 2;

// Rounds up to whole blocks: 5 gives 8, while 0 and 8 stay as they are.
size_t paddedToLanes(size_t n) {
    return (n + kReachLanes - 1) / kReachLanes * kReachLanes;
}

}  // namespace

Game::Game(uint64_t seed, const GameOptions& options) : options_(options), random_(seed) {
    state_.rocks.reserve(kRockCapacity);
    state_.shipShots.reserve(kMaxShipShots + 1);
    state_.saucerShots.reserve(kMaxSaucerShots + 1);
    state_.debris.reserve(kDebrisCapacity);
    destroyedRocks_.reserve(kRockCapacity);
    reachX_.reserve(kRockCapacity);
    reachSpan_.reserve(kRockCapacity);
    state_.ships = kStartShips;
    state_.ship = Ship{true, kShipStartDirection, 0};
    // The wave is drawn before the saucer's delay here, but after it in startNewGame(). Swapping
    // either pair changes the game that a seed produces.
    startWave(1);
    state_.framesToSaucer = random_.uniformInt(kSaucerMinDelayFrames, kSaucerMaxDelayFrames);
}

uint32_t Game::frame() const {
    return frame_;
}

const GameStats& Game::stats() const {
    return stats_;
}

int Game::ships() const {
    return state_.ships;
}

// With continueAfterGameOver this stays false even in the pause between the last ship's loss and
// the new game.
bool Game::over() const {
    return state_.gameOver && !options_.continueAfterGameOver;
}

void Game::writeDisplayList(std::span<uint8_t, list::kDisplayListBytes> out) const {
    fels::writeDisplayList(state_, frame_, out);
}

void Game::startWave(int wave) {
    state_.wave = wave;
    state_.waveActive = true;
    state_.nextWaveFrame.reset();
    // Wave 1 has 4 rocks, wave 2 has 6, wave 4 has 10; wave 5 would have 12 and is held at 11, as
    // are all later ones.
    const int count = std::min(2 + 2 * wave, kMaxWaveRocks);
    for (int i = 0; i < count; ++i) {
        Rock r;
        r.size = RockSize::Large;
        r.outline = random_.uniformInt(1, 4);
        // A random point of a random edge. Every edge point lies far more than 200 units from
        // the ship, so the draw is repeated only if the field ever shrinks.
        do {
            // The nearest edge point is on the top, straight above the ship: 7167 - 4192 = 2975
            // eighths, about 372 units against the 200 required.
            switch (random_.uniformInt(0, 3)) {
                case 0:  // left
                    r.x8 = 0;
                    r.y8 = random_.uniformInt(kFieldYMinEighths, kFieldYMaxEighths);
                    break;
                case 1:  // right
                    r.x8 = kFieldWidthEighths - 1;
                    r.y8 = random_.uniformInt(kFieldYMinEighths, kFieldYMaxEighths);
                    break;
                case 2:  // bottom
                    r.x8 = random_.uniformInt(0, kFieldWidthEighths - 1);
                    r.y8 = kFieldYMinEighths;
                    break;
                default:  // top
                    r.x8 = random_.uniformInt(0, kFieldWidthEighths - 1);
                    r.y8 = kFieldYMaxEighths;
                    break;
            }
        } while (closer(r.x8, r.y8, kShipEighths, kShipEighths, kWaveRockMinDistanceUnits));
        r.vx8 = random_.signedMagnitude(kLargeRockMinSpeedEighths, kLargeRockMaxSpeedEighths);
        r.vy8 = random_.signedMagnitude(kLargeRockMinSpeedEighths, kLargeRockMaxSpeedEighths);
        // Appends without clearing: startNewGame() empties the list first, and step() starts the
        // next wave only after the last one was cleared.
        state_.rocks.push_back(r);
    }
}

// The score, the next bonus threshold and the debris are left alone, so points carry on across
// games. The ship is back at once, without the centreClear() test that a respawn needs.
void Game::startNewGame() {
    state_.rocks.clear();
    state_.saucer.reset();
    state_.shipShots.clear();
    state_.saucerShots.clear();
    state_.ships = kStartShips;
    state_.ship = Ship{true, kShipStartDirection, 0};
    state_.gameOver = false;
    state_.newGameFrame.reset();
    state_.framesToSaucer = random_.uniformInt(kSaucerMinDelayFrames, kSaucerMaxDelayFrames);
    startWave(1);
}

void Game::step(uint8_t keys) {
    ++frame_;
    GameState& s = state_;
    age(s.shipShots);
    age(s.saucerShots);
    age(s.debris);

    // 1. Fire, in the direction before this frame's turn. The shot starts half a step ahead
    // of the ship's centre; the move below adds its first step.
    const bool firePressed = (keys & kKeyFire) && !(s.previousKeys & kKeyFire);
    // Only a fresh press fires; holding the key does nothing more. A press with four shots in
    // flight is lost, not queued, but a shot that expired in age() above has already freed its
    // place.
    if (firePressed && s.ship.present && static_cast<int>(s.shipShots.size()) < kMaxShipShots) {
        const Velocity v = shotVelocity(s.ship.direction);
        // Facing 64, v is (0, 63): the shot starts 31 eighths above the centre at y8 4223, and
        // moveAll() takes it to 4286 in this same step.
        s.shipShots.push_back(Shot{wrapX(kShipEighths + (v.x >> 1)),
                                   wrapY(kShipEighths + (v.y >> 1)), v.x, v.y,
                                   kShipShotLifeFrames});
        ++stats_.shotsFired;
    }

    // 2. Turn.
    const bool left = keys & kKeyLeft;
    // Both keys together cancel out. The cast wraps the direction at a full turn: 254 + 3 becomes
    // 1, and 1 - 3 becomes 254.
    const bool right = keys & kKeyRight;
    if (s.ship.present && left != right)
        s.ship.direction =
            static_cast<uint8_t>(s.ship.direction + (left ? kTurnDirections : -kTurnDirections));

    // 3. Move.
    moveAll();

    // New things enter before the collisions, so they take part in them from their first frame.
    if (s.gameOver && s.newGameFrame && *s.newGameFrame == frame_) startNewGame();
    // Must follow the new-game check: startNewGame() sets waveActive and clears nextWaveFrame, so
    // a wave due in the same frame is not added on top of the new game's first.
    if (!s.waveActive && s.nextWaveFrame && *s.nextWaveFrame == frame_) startWave(s.wave + 1);
    // Runs after moveAll(), so a saucer or saucer shot created here stays at its starting point
    // for this frame, and a new vertical course shows from the next.
    runSaucer();

    // 4. and 5. Collisions and scoring.
    collide();

    // Tested after collide(), when fragments have already joined the list, so splitting the last
    // large rock does not end the wave. Clearing waveActive makes each wave count once.
    if (s.waveActive && s.rocks.empty()) {
        s.waveActive = false;
        ++stats_.wavesCleared;
        s.nextWaveFrame = frame_ + kWaveDelayFrames;
    }

    // Tried again every frame until the centre is clear: a ship lost in frame 500 returns in frame
    // 620 at the earliest. destroyShip() has already taken the lost ship off the count, so nothing
    // is deducted here. The returning ship meets its first collision test in the next step.
    if (!s.ship.present && !s.gameOver && s.ships > 0 &&
        frame_ - s.ship.destroyedFrame >= static_cast<uint32_t>(kRespawnMinFrames) &&
        centreClear()) {
        s.ship.present = true;
        s.ship.direction = kShipStartDirection;
    }

    // Saved last, since the fire test above compares against the previous step's keys.
    s.previousKeys = keys;
    stats_.score = s.score;
}

void Game::moveAll() {
    GameState& s = state_;
    for (Rock& r : s.rocks) {
        r.x8 = wrapX(r.x8 + r.vx8);
        r.y8 = wrapY(r.y8 + r.vy8);
    }
    for (Shot& shot : s.shipShots) move(shot);
    for (Shot& shot : s.saucerShots) move(shot);
    if (s.saucer) {
        Saucer& u = *s.saucer;
        // x is deliberately not wrapped, because crossing a side edge ends the visit. At 16
        // eighths per frame, a saucer entering at 0 reaches 8192 and leaves on its 512th move.
        u.x8 += u.vx8;
        u.y8 = wrapY(u.y8 + u.vy8);
        if (u.x8 < 0 || u.x8 >= kFieldWidthEighths) {
            // Left at the opposite edge.
            s.saucer.reset();
            s.framesToSaucer = random_.uniformInt(kSaucerMinDelayFrames, kSaucerMaxDelayFrames);
        }
    }
}

void Game::runSaucer() {
    GameState& s = state_;
    if (!s.saucer) {
        // A saucer that appears now does not turn or fire until the next step.
        if (--s.framesToSaucer <= 0) spawnSaucer();
        return;
    }
    Saucer& u = *s.saucer;
    if (--u.framesToTurn <= 0) {
        // The draw 0, 1 or 2 becomes -16, 0 or 16: down, level or up.
        u.vy8 = (random_.uniformInt(0, 2) - 1) * kSaucerSpeedEighths;
        u.framesToTurn = random_.uniformInt(kSaucerMinTurnFrames, kSaucerMaxTurnFrames);
    }
    if (--u.framesToFire <= 0) {
        if (static_cast<int>(s.saucerShots.size()) < kMaxSaucerShots) saucerFires();
        // The timer is redrawn even when two shots were already in flight, so a blocked shot is
        // skipped rather than held back.
        u.framesToFire = random_.uniformInt(kSaucerMinFireFrames, kSaucerMaxFireFrames);
    }
}

void Game::spawnSaucer() {
    GameState& s = state_;
    Saucer u;
    const double smallChance =
        s.score < kSmallSaucerScore ? kSmallSaucerChanceLow : kSmallSaucerChanceHigh;
    u.size = random_.chance(smallChance) ? SaucerSize::Small : SaucerSize::Large;
    const bool fromLeft = random_.chance(0.5);
    // Enters on the outermost column and heads inward, so the next moveAll() does not take it for
    // one that has left.
    u.x8 = fromLeft ? 0 : kFieldWidthEighths - 1;
    u.vx8 = fromLeft ? kSaucerSpeedEighths : -kSaucerSpeedEighths;
    u.y8 = random_.uniformInt(kFieldYMinEighths, kFieldYMaxEighths);
    u.vy8 = (random_.uniformInt(0, 2) - 1) * kSaucerSpeedEighths;
    u.framesToTurn = random_.uniformInt(kSaucerMinTurnFrames, kSaucerMaxTurnFrames);
    u.framesToFire = random_.uniformInt(kSaucerMinFireFrames, kSaucerMaxFireFrames);
    s.saucer = u;
}

// Needs a saucer in play; runSaucer() ensures that. A small one aims by the wrapped distance: just
// entered at x8 = 0, its dx of 4192 turns into -4000, so it fires left, across the edge.
void Game::saucerFires() {
    GameState& s = state_;
    const Saucer& u = *s.saucer;
    uint8_t direction;
    if (u.size == SaucerSize::Large) {
        direction = static_cast<uint8_t>(random_.uniformInt(0, 255));
    } else {
        // At (524, 524) whether or not the ship is there, the shorter way round.
        const int32_t dx = torusDelta(kShipEighths - u.x8, kFieldWidthEighths);
        const int32_t dy = torusDelta(kShipEighths - u.y8, kFieldHeightEighths);
        const int error =
            random_.uniformInt(-kSmallSaucerAimErrorDirections, kSmallSaucerAimErrorDirections);
        // The cast wraps the sum to a full turn: direction 3 with an error of -8 gives 251.
        direction = static_cast<uint8_t>(directionTowards(dx, dy) + error);
    }
    const Velocity v = shotVelocity(direction);
    s.saucerShots.push_back(Shot{u.x8, u.y8, v.x, v.y, kSaucerShotLifeFrames});
}

// shipHit() calls this before collide() calls destroyShip(), so the order counts: with one ship
// left, ramming a large rock at 9990 points with the bonus due at 10000 adds a ship first, and the
// game goes on.
void Game::addScore(int points) {
    GameState& s = state_;
    s.score += points;
    while (s.score >= s.nextBonusScore) {
        // The threshold moves on even after game over, so a bonus passed then is not paid out
        // later.
        s.nextBonusScore += kBonusShipPoints;
        // After the last ship is lost a late shot still scores, but brings no ship back.
        if (!s.gameOver) ++s.ships;
    }
}

void Game::addDebris(int32_t x8, int32_t y8, int scale) {
    std::vector<Debris>& d = state_.debris;
    // At the limit the oldest entry gives way, which keeps the newest explosions visible.
    if (static_cast<int>(d.size()) >= kDebrisCapacity) d.erase(d.begin());
    // Debris is kept in whole screen units, 4192 >> 3 = 524 for the ship, and does not move
    // afterwards.
    d.push_back(Debris{x8 >> 3, y8 >> 3, scale, kDebrisFrames});
}

void Game::destroyShip() {
    GameState& s = state_;
    s.ship.present = false;
    s.ship.destroyedFrame = frame_;
    addDebris(kShipEighths, kShipEighths, kScaleLarge);
    ++stats_.shipsLost;
    --s.ships;
    if (s.ships <= 0) {
        s.ships = 0;
        s.gameOver = true;
        ++stats_.gamesOver;
        // step() compares this frame for equality, so it has to lie ahead. Without the option it
        // stays unset and the game remains over.
        if (options_.continueAfterGameOver) s.newGameFrame = frame_ + kNewGameDelayFrames;
    }
}

// Needs a saucer in play. The debris reads its place and size, so it comes before the reset;
// callers likewise take what they need first.
void Game::destroySaucer() {
    GameState& s = state_;
    addDebris(s.saucer->x8, s.saucer->y8, scaleOf(s.saucer->size));
    s.saucer.reset();
    s.framesToSaucer = random_.uniformInt(kSaucerMinDelayFrames, kSaucerMaxDelayFrames);
}

namespace {

int rockPoints(RockSize size) {
    switch (size) {
        case RockSize::Large:
            return kLargeRockPoints;
        case RockSize::Medium:
            return kMediumRockPoints;
        case RockSize::Small:
            return kSmallRockPoints;
    }
    return 0;
}

int saucerPoints(SaucerSize size) {
    return size == SaucerSize::Large ? kLargeSaucerPoints : kSmallSaucerPoints;
}

}  // namespace

// The reach test holds for radii up to half the width, a rock's and the most added to it.
static_assert(8 * (kLargeRockRadiusUnits + std::max(kShipRadiusUnits, kLargeSaucerRadiusUnits)) <=
                  kFieldWidthEighths / 2 &&
              kLargeRockRadiusUnits >= kMediumRockRadiusUnits &&
              kLargeRockRadiusUnits >= kSmallRockRadiusUnits &&
              kLargeSaucerRadiusUnits >= kSmallSaucerRadiusUnits);

// Inlined into its few callers: most calls find no rock, and the call costs as much as a block.
[[gnu::always_inline]] inline size_t Game::firstRockWithin(int32_t x8, int32_t y8,
                                                           int extraUnits) const {
    // Valid only inside collide(), after the reach arrays are built and before
    // splitDestroyedRocks() changes the list: index i must mean the same rock in all three arrays.
    // Whole blocks are read, which the padding makes possible.
    const int32_t extra8 = 8 * extraUnits;
    const Rock* rocks = state_.rocks.data();
    const size_t count = state_.rocks.size();
    const int32_t* reachX = reachX_.data();
    const int32_t* reachSpan = reachSpan_.data();
    const Lanes shift = Lanes{} + (extra8 - x8);
    const Lanes widen = Lanes{} + 2 * extra8;
    for (size_t b = 0; b < count; b += kReachLanes) {
        Lanes reach;
        Lanes span;
        std::memcpy(&reach, reachX + b, sizeof reach);
        std::memcpy(&span, reachSpan + b, sizeof span);
        // One masked subtraction replaces the wrapped |dx| test. For a small rock at x8 = 10 and a
        // point at 8190, reach is 73 and 73 - 8190 wraps to 75, below the span of 127, so x is
        // close enough.
        const Lanes u = (reach + shift) & (kFieldWidthEighths - 1);
        const Lanes near = u < span + widen;
        if (!anyLane(near)) continue;
        // The padding never passes, so every lane that does is a rock.
        for (size_t k = 0; k < kReachLanes; ++k) {
            if (!near[k]) continue;
            const size_t i = b + k;
            // Undoes the packing done in collide(): a span of 127 gives back radius 64, and u = 75
            // gives dx = 75 - 63 = 12, the true distance across the edge. A destroyed rock does
            // not get here, as its span fails the test above.
            const int32_t r8 = (reachSpan[i] + 1) / 2 + extra8;
            const int64_t dx = int64_t{u[k]} - (r8 - 1);
            const int64_t dy = torusDelta(rocks[i].y8 - y8, kFieldHeightEighths);
            if (dx * dx + dy * dy < int64_t{r8} * r8) return i;
        }
    }
    return count;
}

// The rock stays in place so that indices hold, but its span now fails every reach test, so a
// second shot cannot destroy or score it again in this step.
void Game::destroyRock(size_t i) {
    const Rock& r = state_.rocks[i];
    reachSpan_[i] = kGoneSpan;
    destroyedRocks_.push_back(r);
    addDebris(r.x8, r.y8, scaleOf(r.size));
}

// Rocks take precedence, and a shot destroys one thing at most. The saucer's size is read for
// counts and points before destroySaucer() empties it; later shots of the frame then find no
// saucer.
bool Game::shipShotHits(const Shot& shot) {
    GameState& s = state_;
    const size_t i = firstRockWithin(shot.x8, shot.y8, 0);
    if (i < s.rocks.size()) {
        const RockSize size = s.rocks[i].size;
        switch (size) {
            case RockSize::Large:
                ++stats_.hitsLargeRock;
                break;
            case RockSize::Medium:
                ++stats_.hitsMediumRock;
                break;
            case RockSize::Small:
                ++stats_.hitsSmallRock;
                break;
        }
        addScore(rockPoints(size));
        destroyRock(i);
        return true;
    }
    if (!s.saucer ||
        !closer(shot.x8, shot.y8, s.saucer->x8, s.saucer->y8, radiusUnits(s.saucer->size)))
        return false;
    if (s.saucer->size == SaucerSize::Large)
        ++stats_.hitsLargeSaucer;
    else
        ++stats_.hitsSmallSaucer;
    ++stats_.saucersDestroyed;
    addScore(saucerPoints(s.saucer->size));
    destroySaucer();
    return true;
}

// Earns no points and touches no statistics, though the rock still splits like any other.
bool Game::saucerShotHits(const Shot& shot) {
    const size_t i = firstRockWithin(shot.x8, shot.y8, 0);
    if (i == state_.rocks.size()) return false;
    destroyRock(i);
    return true;
}

// Stops at the first contact, so a ship touching two rocks destroys and scores only the earlier in
// the list. collide() takes the ship away on a true result.
bool Game::shipHit() {
    GameState& s = state_;
    const size_t i = firstRockWithin(kShipEighths, kShipEighths, kShipRadiusUnits);
    if (i < s.rocks.size()) {
        ++stats_.rocksRammed;
        addScore(rockPoints(s.rocks[i].size));
        destroyRock(i);
        return true;
    }
    if (s.saucer && closer(kShipEighths, kShipEighths, s.saucer->x8, s.saucer->y8,
                           radiusUnits(s.saucer->size) + kShipRadiusUnits)) {
        ++stats_.saucersDestroyed;
        addScore(saucerPoints(s.saucer->size));
        destroySaucer();
        return true;
    }
    const auto shot = std::find_if(s.saucerShots.begin(), s.saucerShots.end(), [](const Shot& t) {
        return closer(kShipEighths, kShipEighths, t.x8, t.y8, kSaucerShotHitUnits);
    });
    if (shot == s.saucerShots.end()) return false;
    s.saucerShots.erase(shot);
    return true;
}

// Runs after the ship's test, so a saucer already shot or rammed is gone. Neither score nor
// saucersDestroyed changes.
void Game::saucerMeetsRock() {
    const std::optional<Saucer>& u = state_.saucer;
    if (!u) return;
    const size_t i = firstRockWithin(u->x8, u->y8, radiusUnits(u->size));
    if (i == state_.rocks.size()) return;
    destroyRock(i);
    destroySaucer();
}

void Game::splitDestroyedRocks() {
    GameState& s = state_;
    // Closes the gaps in place. kept never passes i, so no unread rock is overwritten, and
    // reachSpan_ is still read by the old index.
    size_t kept = 0;
    for (size_t i = 0; i < s.rocks.size(); ++i)
        if (reachSpan_[i] != kGoneSpan) s.rocks[kept++] = s.rocks[i];
    s.rocks.resize(kept);
    for (const Rock& parent : destroyedRocks_) {
        if (parent.size == RockSize::Small) continue;
        const bool large = parent.size == RockSize::Large;
        const RockSize size = large ? RockSize::Medium : RockSize::Small;
        const int minSpeed = large ? kMediumRockMinSpeedEighths : kSmallRockMinSpeedEighths;
        const int maxSpeed = large ? kMediumRockMaxSpeedEighths : kSmallRockMaxSpeedEighths;
        // The cap is checked before each fragment: with 26 rocks in the list, the first parent
        // yields one fragment and later parents none.
        for (int k = 0; k < 2 && static_cast<int>(s.rocks.size()) < kMaxRocks; ++k) {
            Rock f;
            f.x8 = parent.x8;
            f.y8 = parent.y8;
            f.size = size;
            f.outline = random_.uniformInt(1, 4);
            f.vx8 = random_.signedMagnitude(minSpeed, maxSpeed);
            f.vy8 = random_.signedMagnitude(minSpeed, maxSpeed);
            s.rocks.push_back(f);
        }
    }
}

// The order settles who wins: a rock shot in this frame can no longer ram the ship, and a saucer
// shot spent on a rock cannot reach it. Fragments appear last, so they first collide in the next
// step.
void Game::collide() {
    GameState& s = state_;
    const size_t count = s.rocks.size();
    const size_t padded = paddedToLanes(count);
    reachX_.resize(padded);
    reachSpan_.resize(padded);
    int32_t* reach = reachX_.data();
    int32_t* span = reachSpan_.data();
    const Rock* rocks = s.rocks.data();
    for (size_t i = 0; i < count; ++i) {
        const int32_t r8 = 8 * radiusUnits(rocks[i].size);
        // A medium rock at x8 = 1000 has r8 = 128, which stores reach 1127 and span 255.
        reach[i] = rocks[i].x8 + r8 - 1;
        span[i] = 2 * r8 - 1;
    }
    // Only the padding's span needs a value: with it far below zero the test fails whatever
    // reachX_ holds there.
    for (size_t i = count; i < padded; ++i) span[i] = kGoneSpan;
    destroyedRocks_.clear();
    // The ship's shots, oldest first, then the saucer's; a rock hit stays in the list, marked,
    // until all contacts of the frame are settled.
    std::erase_if(s.shipShots, [this](const Shot& shot) { return shipShotHits(shot); });
    std::erase_if(s.saucerShots, [this](const Shot& shot) { return saucerShotHits(shot); });
    if (s.ship.present && shipHit()) destroyShip();
    saucerMeetsRock();
    if (!destroyedRocks_.empty()) splitDestroyedRocks();
}

bool Game::centreClear() const {
    const GameState& s = state_;
    // 120 units are 960 eighths, measured between centres with no radius added; an object at
    // exactly 960 still blocks the return. The ship's own shots and debris do not.
    const int64_t r8 = 8 * static_cast<int64_t>(kRespawnClearUnits);
    const auto near = [&](int32_t x8, int32_t y8) {
        return distance2(kShipEighths, kShipEighths, x8, y8) <= r8 * r8;
    };
    for (const Rock& r : s.rocks)
        if (near(r.x8, r.y8)) return false;
    if (s.saucer && near(s.saucer->x8, s.saucer->y8)) return false;
    for (const Shot& shot : s.saucerShots)
        if (near(shot.x8, shot.y8)) return false;
    return true;
}

}  // namespace fels
