#include "ai.h"

// ---- Position history -------------------------------------------------------------------------

Position PositionHist::Predict(int frames) const {
    const Position& p = Pos(0);
    // Integer division truncates toward zero: -9 / 8 moves by -1.
    return Position{p.x + (frames * vx) / 8, p.y + (frames * vy) / 8};
}

void PositionHist::Push(const Position& p, int skipped, int maxlen) {
    if (histlen > 0) {
        for (int s = 0; s < skipped; ++s) Push(Predict(1), 0, maxlen);
    }
    if (histlen == maxlen) --histlen;
    for (int i = histlen; i > 0; --i) hist[i] = hist[i - 1];
    ++histlen;
    hist[0] = p;
    if (histlen == 1) return;

    const int dx = hist[0].x - hist[1].x;
    const int dy = hist[0].y - hist[1].y;
    int shiftX = 0;
    int shiftY = 0;
    if (dx > kUnwrapXUnits || dx < -kUnwrapXUnits)
        shiftX = hist[0].x >= hist[1].x ? kFieldXUnits : -kFieldXUnits;
    if (dy > kUnwrapYUnits || dy < -kUnwrapYUnits)
        shiftY = hist[0].y >= hist[1].y ? kFieldYUnits : -kFieldYUnits;
    if (shiftX != 0 || shiftY != 0) {
        for (int i = 1; i < histlen; ++i) {
            hist[i].x += shiftX;
            hist[i].y += shiftY;
        }
    }
    UpdateVelocity();
}

void PositionHist::UpdateVelocity() {
    if (histlen == 0) {
        vx = vy = 0;
        return;
    }
    // The divisor is the number of entries, not the number of steps between them.
    const int n = histlen;
    vx = (8 * (hist[0].x - hist[n - 1].x)) / n;
    vy = (8 * (hist[0].y - hist[n - 1].y)) / n;
}

void PositionHist::Clear() {
    histlen = 0;
    vx = 0;
    vy = 0;
}

// ---- Playfield --------------------------------------------------------------------------------

void wrapPos(Position& p) {
    if (p.x < 0) p.x += kFieldXUnits;
    if (p.x > kFieldXUnits - 1) p.x -= kFieldXUnits;
    if (p.y < kFieldYMinUnits) p.y += kFieldYUnits;
    if (p.y > kFieldYMaxUnits) p.y -= kFieldYUnits;
}

int torusDist2(int dx, int dy) {
    if (dx < -kFieldXUnits / 2) dx += kFieldXUnits;
    if (dx > kFieldXUnits / 2) dx -= kFieldXUnits;
    if (dy < -kFieldYUnits / 2) dy += kFieldYUnits;
    if (dy > kFieldYUnits / 2) dy -= kFieldYUnits;
    return dx * dx + dy * dy;
}

// ---- Track association ------------------------------------------------------------------------

namespace {

// Radius of a new rock track of drawing scale `scale`; a scale without a listed size keeps the
// radius the slot held.
int8_t rockRadius(int scale, int8_t current) {
    for (const RockScaleRadius& r : kRockRadii)
        if (r.scale == scale) return r.radiusUnits;
    return current;
}

// State of a shot track that comes up for classification, before this frame's position is added:
// own when its straight path, followed backward, passed close to the ship (`ship`) not long ago.
// A shot without velocity cannot be told apart and counts as of other origin.
int32_t classifyShot(const AIShot& shot, const Position& ship) {
    if (shot.vx == 0 && shot.vy == 0) return AIShot::kForeign;
    const Position& p = shot.Pos(0);
    const double t = closestApproachTime(p, shot.vx, shot.vy, ship);
    // The point of closest approach, truncated toward zero; vx, vy are eighths per frame.
    const int cx = static_cast<int>(p.x + shot.vx * t * 0.125);
    const int cy = static_cast<int>(p.y + shot.vy * t * 0.125);
    const int d2 = (cx - ship.x) * (cx - ship.x) + (cy - ship.y) * (cy - ship.y);
    if (t > -kOwnShotPassFrames && t < 0 && d2 <= kOwnShotPassSqUnits) return AIShot::kOwn;
    return AIShot::kForeign;
}

// Sets the fire frame of own shot `shot` (this frame's position already pushed) from its distance
// to the ship: the frame counter `frame` less the flight-time estimate. Left alone unless the shot
// moves away from the ship.
void estimateFireFrame(AIShot& shot, const Position& ship, int32_t frame) {
    if (shot.vx == 0 && shot.vy == 0) return;
    const Position& p = shot.Pos(0);
    if (closestApproachTime(p, shot.vx, shot.vy, ship) >= 0) return;
    const int age = static_cast<int>(shotFlightTime(ship, p));
    shot.fireFrame = frame - age;
}

}  // namespace

void TrackState::update(const GameStatus& gs, int lost) {
    frame += lost + 1;

    shipPresent = gs.shipPresent;
    if (shipPresent) {
        ship.Push(Position{gs.shipX, gs.shipY}, lost, kHistCapacity);
    } else {
        ship.Clear();
    }

    // Whatever saucer a frame shows continues the saucer track of the frame before.
    saucerPresent = gs.saucerPresent;
    if (saucerPresent) {
        saucer.path.Push(Position{gs.saucerX, gs.saucerY}, lost, kSaucerHistLen);
        saucer.radius =
            gs.saucerScale == kLargeSaucerScale ? kLargeSaucerRadiusUnits : kSmallSaucerRadiusUnits;
    } else {
        saucer.path.Clear();
    }

    // The slots are rewritten in frame order, so the searches read a copy of the old tracks.
    RockTarget oldRocks[GameStatus::kMaxRocks];
    const int oldRockCount = rockCount;
    for (int i = 0; i < oldRockCount; ++i) oldRocks[i] = rocks[i];
    for (int j = 0; j < gs.rockCount; ++j) {
        const RockInfo& r = gs.rocks[j];
        RockTarget& slot = rocks[j];
        const int m = matchRock(oldRocks, oldRockCount, r, lost);
        if (m >= 0) {
            slot = oldRocks[m];
        } else {
            // A new track keeps the slot's lastAimFrame.
            slot.path.Clear();
            slot.radius = rockRadius(r.scale, slot.radius);
            slot.scale = static_cast<int8_t>(r.scale);
            slot.type = static_cast<int8_t>(r.type);
        }
        slot.path.Push(Position{r.x, r.y}, lost, kHistCapacity);
    }
    rockCount = gs.rockCount;

    AIShot oldShots[GameStatus::kMaxShots];
    const int oldShotCount = shotCount;
    for (int i = 0; i < oldShotCount; ++i) oldShots[i] = shots[i];
    for (int j = 0; j < gs.shotCount; ++j) {
        const Position& s = gs.shots[j];
        AIShot& slot = shots[j];
        const int m = matchShot(oldShots, oldShotCount, s, lost);
        if (m >= 0) {
            slot = oldShots[m];
        } else {
            slot.Clear();
            slot.state = AIShot::kUnclassified;
            slot.fireFrame = -1;
        }
        if (slot.histlen >= kShotClassifyEntries && slot.state == AIShot::kUnclassified)
            slot.state = shipPresent ? classifyShot(slot, ship.Pos(0)) : AIShot::kForeign;
        slot.Push(s, lost, kHistCapacity);
    }
    shotCount = gs.shotCount;

    if (shipPresent) {
        for (int j = 0; j < shotCount; ++j) {
            AIShot& shot = shots[j];
            if (shot.state == AIShot::kOwn && shot.histlen >= kFireEstimateMinEntries &&
                shot.histlen <= kFireEstimateMaxEntries)
                estimateFireFrame(shot, ship.Pos(0), frame);
        }
    }
}

int TrackState::matchRock(const RockTarget* old, int oldCount, const RockInfo& r, int lost) {
    int best = 1000000;
    int result = -1;
    for (int i = 0; i < oldCount; ++i) {
        if (old[i].scale != r.scale || old[i].type != r.type) continue;
        const Position p = old[i].path.Predict(lost + 1);
        const int d = torusDist2(p.x - r.x, p.y - r.y);
        // Strictly less: on a tie the lower index stays.
        if (d < best && d < kRockMatchSqUnits) {
            best = d;
            result = i;
        }
    }
    return result;
}

int TrackState::matchShot(const AIShot* old, int oldCount, const Position& s, int lost) {
    int best = 1000000;
    int result = -1;
    for (int i = 0; i < oldCount; ++i) {
        const Position p = old[i].Predict(lost + 1);
        const int d = torusDist2(p.x - s.x, p.y - s.y);
        const int limit = old[i].histlen >= kShotSettledEntries ? kSettledShotMatchSqUnits
                                                                : kYoungShotMatchSqUnits;
        if (d < best && d < limit) {
            best = d;
            result = i;
        }
    }
    return result;
}

// ---- Control ----------------------------------------------------------------------------------

// The decision is not built yet: every step answers with the idle keys.
KeysPacket AIControl::process(const GameStatus& status, int lost) {
    tracks.update(status, lost);
    return KeysPacket();
}

Plan AIControl::planShotTab(const Position& ship, unsigned char heading, const Target& target,
                            int maxTurn) {
    (void)ship, (void)heading, (void)target, (void)maxTurn;
    return Plan();
}

bool AIControl::shotHits(unsigned char heading, const Target& target) const {
    (void)heading, (void)target;
    return false;
}

int AIControl::framesToCollision(const Target& target, const Position& ship) const {
    (void)target, (void)ship;
    return 200;
}
