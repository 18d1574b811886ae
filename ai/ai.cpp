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

void TrackState::update(const GameStatus& gs, int lost) {
    (void)gs;
    frame += lost + 1;
}

int TrackState::matchRock(const RockTarget* old, int oldCount, const RockInfo& r, int lost) {
    (void)old, (void)oldCount, (void)r, (void)lost;
    return -1;
}

int TrackState::matchShot(const AIShot* old, int oldCount, const Position& s, int lost) {
    (void)old, (void)oldCount, (void)s, (void)lost;
    return -1;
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
