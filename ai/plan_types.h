// The types the control step and the shot planner share: a position history, a target's track,
// a plan to hit it, and the playfield's wrap. ai.h includes this; the planner needs only this.
#pragma once

#include <bitset>
#include <cassert>
#include <cstdint>

#include "ai/constants.h"
#include "screen/screen.h"

// Recent positions of one object, newest first, with a velocity estimate.
class PositionHist {
  public:
    PositionHist() = default;
    PositionHist(const PositionHist&) = default;
    PositionHist& operator=(const PositionHist&) = default;
    virtual ~PositionHist() = default;

    // Entry idx, 0 = newest. Requires 0 <= idx < histlen.
    const Position& Pos(int idx) const {
        // The condition's text is part of the report; keep it unspaced.
        // clang-format off
        assert(idx<histlen);
        // clang-format on
        return hist[slot(idx)];
    }
    // The newest entry moved on by `frames` frames at the current velocity; not wrapped.
    Position Predict(int frames) const {
        const Position& p = Pos(0);
        // Integer division truncates toward zero: -9 / 8 moves by -1.
        return Position{p.x + (frames * vx) / 8, p.y + (frames * vy) / 8};
    }
    // Whether entry idx is a position seen on screen, not one predicted for a lost frame.
    // Requires 0 <= idx < histlen.
    bool Seen(int idx) const {
        assert(idx >= 0 && idx < histlen);
        return !predicted[static_cast<size_t>(slot(idx))];
    }
    // Entries seen on screen, of the histlen entries.
    int SeenCount() const {
        // Most histories hold no prediction: no count then.
        return predicted.none() ? histlen : histlen - static_cast<int>(predicted.count());
    }
    // Makes p the newest entry after inserting one predicted entry per unseen frame (`skipped`),
    // keeping at most `maxlen` (<= 75) entries, and unwraps the older entries toward p. Inline:
    // every tracked object takes one in every frame.
    void Push(const Position& p, int skipped, int maxlen) {
        if (skipped > 0 && histlen > 0) [[unlikely]]
            pushPredicted(skipped, maxlen);
        pushEntry(p, maxlen);
    }
    // vx, vy from the newest and the oldest entry; both 0 for an empty history.
    void UpdateVelocity() {
        if (histlen == 0) {
            vx = vy = 0;
            return;
        }
        setVelocity(hist[head], hist[slot(histlen - 1)], histlen);
    }
    void Clear();
    // The place of entry idx (0 <= idx < kHistCapacity) in `hist` and `predicted`.
    int slot(int idx) const {
        // The start lies in the ring: slot(0) is head, with no test.
        if (head < 0 || head >= kHistCapacity) __builtin_unreachable();
        const int s = head + idx;
        return s < kHistCapacity ? s : s - kHistCapacity;
    }

    // A ring, so that a push moves no entry: entry idx lives in hist[slot(idx)]. Unwrapped:
    // older entries may lie outside the playfield.
    Position hist[kHistCapacity];
    // Bit slot(i) set: entry i was predicted for a lost frame, not seen. The bits of the slots
    // that hold no entry are clear.
    std::bitset<kHistCapacity> predicted;
    int32_t histlen = 0;
    int32_t vx = 0;    // eighths per frame
    int32_t vy = 0;    // eighths per frame
    int32_t head = 0;  // the slot of entry 0

  private:
    // Push of one entry with no skipped frames.
    void pushEntry(Position p, int maxlen) {
        // Read once: the stores below could otherwise be taken to change them.
        const int oldHead = head;
        int n = histlen;
        if (n == maxlen) {
            --n;
            predicted[static_cast<size_t>(slot(n))] = false;
        }
        // Every entry one place older at once: the ring's start moves back onto a free slot, whose
        // flag is clear.
        head = oldHead == 0 ? kHistCapacity - 1 : oldHead - 1;
        histlen = ++n;
        hist[head] = p;
        if (n == 1) return;
        const Position& before = hist[oldHead];
        const int dx = p.x - before.x;
        const int dy = p.y - before.y;
        const int oldestSlot = slot(n - 1);
        if (dx < -kUnwrapXUnits || dx > kUnwrapXUnits || dy < -kUnwrapYUnits || dy > kUnwrapYUnits)
            [[unlikely]]
            unwrapOlder(dx, dy);
        setVelocity(p, hist[oldestSlot], n);
    }
    // vx, vy of n (> 0) entries from the newest to the oldest.
    void setVelocity(const Position& newest, const Position& oldest, int n) {
        // The divisor is the number of entries, not the number of steps between them.
        vx = (8 * (newest.x - oldest.x)) / n;
        vy = (8 * (newest.y - oldest.y)) / n;
    }
    // The predicted entries of Push for `skipped` (> 0) unseen frames; requires histlen > 0.
    void pushPredicted(int skipped, int maxlen);
    // Moves entries 1 .. histlen - 1 by the whole periods that a jump of (dx, dy) from entry 1 to
    // entry 0 calls for, of which at least one is not 0.
    void unwrapOlder(int dx, int dy);
};

// Brings p into the playfield: one correction per axis and direction.
inline void wrapPos(Position& p) {
    if (p.x < 0) p.x += kFieldXUnits;
    if (p.x > kFieldXUnits - 1) p.x -= kFieldXUnits;
    if (p.y < kFieldYMinUnits) p.y += kFieldYUnits;
    if (p.y > kFieldYMaxUnits) p.y -= kFieldYUnits;
}

// The track of something to shoot at: the saucer or a rock.
struct Target {
    PositionHist path;
    int8_t radius = 0;         // hit radius, screen units
    int32_t lastAimFrame = 0;  // step stamp when last fired at or chosen for a plan
};

// A way to hit one target: turn, wait, then fire.
struct Plan {
    int32_t turn = 0;          // heading steps still to turn; positive = left (index grows)
    int32_t waitFrames = 0;    // steps to wait once the turn is done
    int32_t flightFrames = 0;  // shot table entry at which the shot meets the target
    int32_t fireFrames = 0;    // length of the firing phase in steps
    bool valid = false;
    friend bool operator==(const Plan&, const Plan&) = default;
};
