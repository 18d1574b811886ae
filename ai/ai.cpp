#include "ai/ai.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>

#include "ai/plan_search.h"
#include "ai/shot_table_rule.h"

// ---- Position history -------------------------------------------------------------------------

namespace {

// Whole periods to add to the older entries after a jump of `d` from the entry before: none up
// to `threshold`, else one, and more only when one would leave more than kUnwrappedJumpUnits
// (a jump of over a period, which only a run of predicted entries makes). Without the extra
// periods such a run is never undone, and each further one multiplies the velocity.
int unwrapPeriods(int d, int threshold, int period) {
    const int size = d < 0 ? -d : d;
    if (size <= threshold) return 0;
    const int periods = std::max(1, (size - kUnwrappedJumpUnits + period - 1) / period);
    return d > 0 ? periods : -periods;
}

// A displacement across the playfield's edges, one correction each way: into
// [-period / 2, period / 2] unless it is more than a period and a half off.
inline int wrapDelta(int d, int period) {
    if (d < -period / 2) d += period;
    if (d > period / 2) d -= period;
    return d;
}

// dx² + dy² without overflow: predicted positions can lie many periods away.
int64_t squaredLength(int dx, int dy) {
    return static_cast<int64_t>(dx) * dx + static_cast<int64_t>(dy) * dy;
}

}  // namespace

void PositionHist::unwrapOlder(int dx, int dy) {
    const int shiftX = unwrapPeriods(dx, kUnwrapXUnits, kFieldXUnits) * kFieldXUnits;
    const int shiftY = unwrapPeriods(dy, kUnwrapYUnits, kFieldYUnits) * kFieldYUnits;
    for (int i = 1; i < histlen; ++i) {
        Position& e = hist[slot(i)];
        e.x += shiftX;
        e.y += shiftY;
    }
}

void PositionHist::pushPredicted(int skipped, int maxlen) {
    for (int s = 0; s < skipped; ++s) {
        pushEntry(Predict(1), maxlen);
        predicted[static_cast<size_t>(head)] = true;
    }
}

void PositionHist::Clear() {
    histlen = 0;
    predicted.reset();
    vx = 0;
    vy = 0;
}

// ---- Playfield --------------------------------------------------------------------------------

int torusDist2(int dx, int dy) {
    dx = wrapDelta(dx, kFieldXUnits);
    dy = wrapDelta(dy, kFieldYUnits);
    // A prediction many periods off stays far off; any such distance is beyond every limit.
    return static_cast<int>(std::min<int64_t>(squaredLength(dx, dy), INT32_MAX));
}

// ---- Shot table rows ----------------------------------------------------------------------------

namespace {

// The first entry of every row that holds a path, with the row, in the order of (x, y, row): the
// rows whose first entry is a given position are one stretch of it, in ascending order. Rows
// without a path match nothing and are left out.
struct FirstEntry {
    ShotEntry at;
    uint8_t row;
};

constexpr int kRowsWithPath = [] {
    int n = 0;
    for (int j = 0; j < kShotRows; ++j) n += shot_rule::pathLength(j) > 0;
    return n;
}();

consteval std::array<FirstEntry, kRowsWithPath> makeFirstEntries() {
    const ShotTableData table = shot_rule::makeShotTable();
    std::array<FirstEntry, kRowsWithPath> firsts{};
    int n = 0;
    for (int j = 0; j < kShotRows; ++j)
        if (shot_rule::pathLength(j) > 0)
            firsts[n++] = FirstEntry{table[j][0], static_cast<uint8_t>(j)};
    std::sort(firsts.begin(), firsts.end(), [](const FirstEntry& a, const FirstEntry& b) {
        if (a.at.x != b.at.x) return a.at.x < b.at.x;
        if (a.at.y != b.at.y) return a.at.y < b.at.y;
        return a.row < b.row;
    });
    return firsts;
}

constexpr std::array<FirstEntry, kRowsWithPath> kFirstEntries = makeFirstEntries();

// Entries with a path per row: the entries from there on are (0, 0) and match no position.
consteval std::array<uint8_t, kShotRows> makePathLengths() {
    std::array<uint8_t, kShotRows> lengths{};
    for (int j = 0; j < kShotRows; ++j) lengths[j] = static_cast<uint8_t>(shot_rule::pathLength(j));
    return lengths;
}

constexpr std::array<uint8_t, kShotRows> kPathLengths = makePathLengths();

// The stretch of kFirstEntries whose first entry is each position of the box that holds all first
// entries: a look-up in place of a search.
struct FirstBox {
    int minX, minY, width, height;
};

constexpr FirstBox kFirstBox = [] {
    int minX = kFirstEntries[0].at.x, maxX = minX;
    int minY = kFirstEntries[0].at.y, maxY = minY;
    for (const FirstEntry& f : kFirstEntries) {
        minX = std::min<int>(minX, f.at.x);
        maxX = std::max<int>(maxX, f.at.x);
        minY = std::min<int>(minY, f.at.y);
        maxY = std::max<int>(maxY, f.at.y);
    }
    return FirstBox{minX, minY, maxX - minX + 1, maxY - minY + 1};
}();

struct FirstStretch {
    uint8_t first;  // index into kFirstEntries
    uint8_t count;  // 0: no row starts there
};
static_assert(kRowsWithPath <= UINT8_MAX);

consteval std::array<FirstStretch, kFirstBox.width * kFirstBox.height> makeFirstStretches() {
    std::array<FirstStretch, kFirstBox.width * kFirstBox.height> cells{};
    for (int e = kRowsWithPath - 1; e >= 0; --e) {
        FirstStretch& c = cells[(kFirstEntries[e].at.y - kFirstBox.minY) * kFirstBox.width +
                                (kFirstEntries[e].at.x - kFirstBox.minX)];
        c.first = static_cast<uint8_t>(e);
        ++c.count;
    }
    return cells;
}

constexpr std::array<FirstStretch, kFirstBox.width* kFirstBox.height> kFirstStretches =
    makeFirstStretches();

// Whether row j holds every seen position of `shot` (n entries, oldest at entry 0) from entry
// `from` on. Newest first, as a row that parts from the flight lies farthest off at its newest
// entry; stops at the first unequal entry.
bool rowHoldsSeen(int j, const PositionHist& shot, int n, int from) {
    const ShotRow& row = ShotTable[j];
    const int length = kPathLengths[j];
    for (int k = n - 1; k >= from; --k) {
        const int idx = n - 1 - k;
        if (!shot.Seen(idx)) continue;
        if (k >= length) return false;
        const Position& seen = shot.Pos(idx);
        if (row[k].x != seen.x || row[k].y != seen.y) return false;
    }
    return true;
}

}  // namespace

int shotTableRow(const PositionHist& shot) {
    const int n = shot.histlen;
    if (n > kShotEntries || shot.SeenCount() < kCalibMinSeenEntries) return -1;
    if (!shot.Seen(n - 1)) {
        // No first entry to narrow the search by: every row in turn. (A history that Push built
        // starts with a seen entry; this is for any other.)
        for (int j = 0; j < kShotRows; ++j)
            if (rowHoldsSeen(j, shot, n, 0)) return j;
        return -1;
    }
    // Only the rows whose first entry is the oldest position can match; they come in row order.
    const Position& oldest = shot.Pos(n - 1);
    const unsigned cx = static_cast<unsigned>(oldest.x - kFirstBox.minX);
    const unsigned cy = static_cast<unsigned>(oldest.y - kFirstBox.minY);
    if (cx >= static_cast<unsigned>(kFirstBox.width) ||
        cy >= static_cast<unsigned>(kFirstBox.height))
        return -1;
    const FirstStretch& c = kFirstStretches[cy * kFirstBox.width + cx];
    for (int e = c.first; e < c.first + c.count; ++e)
        if (rowHoldsSeen(kFirstEntries[e].row, shot, n, 1)) return kFirstEntries[e].row;
    return -1;
}

// ---- Track association ------------------------------------------------------------------------

namespace {

// Rock tracks match only within this distance, in screen units on each axis; shot tracks within
// the young or the settled one.
constexpr int kRockMatchUnits = 50;
constexpr int kYoungShotMatchUnits = 50;
constexpr int kSettledShotMatchUnits = 10;
static_assert(kRockMatchUnits * kRockMatchUnits == kRockMatchSqUnits);
static_assert(kYoungShotMatchUnits * kYoungShotMatchUnits == kYoungShotMatchSqUnits);
static_assert(kSettledShotMatchUnits * kSettledShotMatchUnits == kSettledShotMatchSqUnits);

// A decoded x, and the predicted x that nearDist2 reads exactly against one: within half a period
// beside the playfield.
bool decodedX(int x) {
    return x >= 0 && x < kFieldXUnits;
}
bool nearFieldX(int px) {
    return px >= -kFieldXUnits / 2 && px < kFieldXUnits + kFieldXUnits / 2;
}

// A distance beyond every match limit: what nearDist2 gives for what lies too far.
constexpr int kFarSqUnits = INT32_MAX;

// torusDist2(px - x, py - y) when both wrapped displacements are under `units`, else kFarSqUnits
// (the distance is units² or more then). Requires nearFieldX(px) and decodedX(x): px - x then
// lies within a period and a half, where the wrapped x is the displacement's remainder modulo
// the period, a power of two, so one mask tests it.
inline int nearDist2(int px, int py, int x, int y, int units) {
    static_assert(std::has_single_bit(static_cast<unsigned>(kFieldXUnits)));
    const unsigned ux = static_cast<unsigned>(px - x + (units - 1)) & (kFieldXUnits - 1);
    if (ux > static_cast<unsigned>(2 * (units - 1))) return kFarSqUnits;
    const int dy = wrapDelta(py - y, kFieldYUnits);
    if (dy <= -units || dy >= units) return kFarSqUnits;
    const int dx = static_cast<int>(ux) - (units - 1);
    return dx * dx + dy * dy;
}

// The old rock tracks as matchRock reads them: the position predicted for this frame, made once
// per frame for all the new rocks, and for each outline and scale the tracks of that kind in
// index order, so that a new rock looks at its own kind alone.
class OldRocks {
  public:
    void take(const RockTarget* old, int count, int lost) {
        old_ = old;
        count_ = count;
        for (int8_t& h : head_) h = -1;
        odd_ = false;
        for (int i = count - 1; i >= 0; --i) {
            const Position p = old[i].path.Predict(lost + 1);
            at_[i] = Predicted{p.x, p.y};
            const int k = kind(old[i].scale, old[i].type);
            if (k < 0 || !nearFieldX(p.x)) [[unlikely]] {
                odd_ = true;
                continue;
            }
            next_[i] = head_[k];
            head_[k] = static_cast<int8_t>(i);
        }
    }
    // Index of the old track that continues into r, or -1: the nearest by wrapped distance
    // under the limit, the lower index on a tie.
    int match(const RockInfo& r) const {
        const int k = kind(r.scale, r.type);
        // Strictly less: on a tie the lower index stays.
        int best = kRockMatchSqUnits;
        int result = -1;
        if (k >= 0 && !odd_ && decodedX(r.x)) [[likely]] {
            for (int i = head_[k]; i >= 0; i = next_[i]) {
                const int d = nearDist2(at_[i].x, at_[i].y, r.x, r.y, kRockMatchUnits);
                if (d < best) {
                    best = d;
                    result = i;
                }
            }
            return result;
        }
        // A kind outside the decoder's ranges, or a position far off: every track of the same
        // scale and outline, by the whole distance.
        for (int i = 0; i < count_; ++i) {
            if (old_[i].scale != r.scale || old_[i].type != r.type) continue;
            const int d = torusDist2(at_[i].x - r.x, at_[i].y - r.y);
            if (d < best) {
                best = d;
                result = i;
            }
        }
        return result;
    }

  private:
    static constexpr int kScales = 16;  // the decoder's scales 0..15
    static constexpr int kTypes = 4;    // outlines 1..4
    // 0 .. kScales * kTypes - 1, or -1 outside those ranges.
    static int kind(int scale, int type) {
        if (static_cast<unsigned>(scale) >= kScales || static_cast<unsigned>(type - 1) >= kTypes)
            return -1;
        return scale * kTypes + (type - 1);
    }

    const RockTarget* old_ = nullptr;
    int count_ = 0;
    bool odd_ = false;  // some track's kind or prediction is outside the ranges
    // Track indices: the first of each kind, and the next of the same kind; -1 after the last.
    static_assert(GameStatus::kMaxRocks <= INT8_MAX);
    int8_t head_[kScales * kTypes];
    int8_t next_[GameStatus::kMaxRocks];
    // Where each track is predicted for this frame; left unset until take() (a Position would
    // clear them all first).
    struct Predicted {
        int x, y;
    };
    Predicted at_[GameStatus::kMaxRocks];
};

// The old shot tracks as matchShot reads them: each one's prediction for this frame and its
// limit, made once per frame for all the new shots.
class OldShots {
  public:
    void take(const AIShot* old, int count, int lost) {
        count_ = count;
        nearField_ = true;
        for (int i = 0; i < count; ++i) {
            Track& t = tracks_[i];
            const Position p = old[i].Predict(lost + 1);
            t.x = p.x;
            t.y = p.y;
            const bool settled = old[i].histlen >= kShotSettledEntries;
            t.units = settled ? kSettledShotMatchUnits : kYoungShotMatchUnits;
            t.limit = settled ? kSettledShotMatchSqUnits : kYoungShotMatchSqUnits;
            if (!nearFieldX(p.x)) [[unlikely]]
                nearField_ = false;
        }
    }
    // Index of the old track that continues into s, or -1: the nearest by wrapped distance
    // under its own limit, the lower index on a tie.
    int match(const Position& s) const {
        int best = 1000000;
        int result = -1;
        if (nearField_ && decodedX(s.x)) [[likely]] {
            for (int i = 0; i < count_; ++i) {
                const Track& t = tracks_[i];
                const int d = nearDist2(t.x, t.y, s.x, s.y, t.units);
                if (d < best && d < t.limit) {
                    best = d;
                    result = i;
                }
            }
            return result;
        }
        // A prediction or a position far off: the whole distance.
        for (int i = 0; i < count_; ++i) {
            const Track& t = tracks_[i];
            const int d = torusDist2(t.x - s.x, t.y - s.y);
            if (d < best && d < t.limit) {
                best = d;
                result = i;
            }
        }
        return result;
    }

  private:
    struct Track {
        int x, y;   // predicted for this frame
        int units;  // the limit on each axis
        int limit;  // the limit of the squared distance
    };
    int count_ = 0;
    bool nearField_ = true;  // every prediction is one that nearDist2 reads
    Track tracks_[GameStatus::kMaxShots];
};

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

// Old tracks that a later slot continues after their own slot has been rewritten, saved on the
// stack. Only the saved ones are constructed: building all N slots would clear some 60 KB per
// frame for the rocks alone.
template <class T, int N>
class SavedTracks {
  public:
    // The union stays unconstructed.
    SavedTracks() {}
    ~SavedTracks() {
        for (int w = 0; w < kWords; ++w)
            for (uint64_t m = saved_[w]; m != 0; m &= m - 1)
                items_[64 * w + std::countr_zero(m)].~T();
    }
    SavedTracks(const SavedTracks&) = delete;
    SavedTracks& operator=(const SavedTracks&) = delete;

    // Keeps a copy of old track i, once.
    void save(int i, const T& from) {
        uint64_t& word = saved_[i / 64];
        const uint64_t bit = uint64_t{1} << (i % 64);
        if ((word & bit) != 0) return;
        new (&items_[i]) T(from);
        word |= bit;
    }
    const T& operator[](int i) const { return items_[i]; }

  private:
    // A union member is not constructed with its union: the slots start out as bare storage.
    union {
        T items_[N];
    };
    // Bit i % 64 of word i / 64: old track i is saved.
    static constexpr int kWords = (N + 63) / 64;
    uint64_t saved_[kWords] = {};
};

// Rewrites slots 0 .. newCount - 1 of `tracks`, which hold the old tracks, in slot order:
// slot j continues old track match[j] (-1: a new track, which `fresh` sets up in the slot as it
// stands), as if every slot read from a copy of all old tracks made before the first write. Each
// old track is read in its own slot while that is unwritten, and saved beforehand only when a
// later slot continues it.
template <class T, int N, class Fresh, class Push>
void continueTracks(T* tracks, int newCount, const int* match, Fresh fresh, Push push) {
    SavedTracks<T, N> saved;
    for (int j = 0; j < newCount; ++j)
        if (match[j] >= 0 && match[j] < j) saved.save(match[j], tracks[match[j]]);
    for (int j = 0; j < newCount; ++j) {
        T& slot = tracks[j];
        const int m = match[j];
        if (m < 0) {
            fresh(slot, j);
        } else if (m > j) {
            slot = tracks[m];  // not yet rewritten
        } else if (m < j) {
            slot = saved[m];
        }
        push(slot, j);
    }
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

    // Every new rock is matched against the old tracks before any slot is rewritten.
    matchRocks(rocks, rockCount, gs.rocks, gs.rockCount, lost, rockSource);
    continueTracks<RockTarget, GameStatus::kMaxRocks>(
        rocks, gs.rockCount, rockSource,
        [&](RockTarget& slot, int j) {
            // A new track keeps the slot's lastAimFrame.
            const RockInfo& r = gs.rocks[j];
            slot.path.Clear();
            slot.radius = rockRadius(r.scale, slot.radius);
            slot.scale = static_cast<int8_t>(r.scale);
            slot.type = static_cast<int8_t>(r.type);
        },
        [&](RockTarget& slot, int j) {
            slot.path.Push(Position{gs.rocks[j].x, gs.rocks[j].y}, lost, kHistCapacity);
        });
    rockCount = gs.rockCount;

    matchShots(shots, shotCount, gs.shots, gs.shotCount, lost, shotSource);
    continueTracks<AIShot, GameStatus::kMaxShots>(
        shots, gs.shotCount, shotSource,
        [](AIShot& slot, int) {
            slot.Clear();
            slot.state = AIShot::kUnclassified;
            slot.fireFrame = -1;
        },
        [&](AIShot& slot, int j) {
            if (slot.histlen >= kShotClassifyEntries && slot.state == AIShot::kUnclassified)
                slot.state = shipPresent ? classifyShot(slot, ship.Pos(0)) : AIShot::kForeign;
            slot.Push(gs.shots[j], lost, kHistCapacity);
        });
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
    int match = -1;
    matchRocks(old, oldCount, &r, 1, lost, &match);
    return match;
}

void TrackState::matchRocks(const RockTarget* old, int oldCount, const RockInfo* rocks, int count,
                            int lost, int* match) {
    OldRocks o;
    o.take(old, oldCount, lost);
    for (int j = 0; j < count; ++j) match[j] = o.match(rocks[j]);
}

int TrackState::matchShot(const AIShot* old, int oldCount, const Position& s, int lost) {
    int match = -1;
    matchShots(old, oldCount, &s, 1, lost, &match);
    return match;
}

void TrackState::matchShots(const AIShot* old, int oldCount, const Position* shots, int count,
                            int lost, int* match) {
    OldShots o;
    o.take(old, oldCount, lost);
    for (int j = 0; j < count; ++j) match[j] = o.match(shots[j]);
}

// ---- Control ----------------------------------------------------------------------------------

void KeysDelayEstimate::add(int latency) {
    const auto capped = static_cast<uint8_t>(std::clamp(latency, 0, kMaxKeysDelayFrames));
    --counts_[recent_[next_]];
    ++counts_[capped];
    recent_[next_] = capped;
    next_ = next_ + 1 == kLatencyWindowSteps ? 0 : next_ + 1;
    // The median: the smallest value that at least half of the ring, rounded up, does not exceed.
    int seen = 0;
    int v = 0;
    while ((seen += counts_[v]) < (kLatencyWindowSteps + 1) / 2) ++v;
    delay_ = v;
}

namespace {

// Length in steps of the firing phase for a rock of drawing scale `scale`: the larger the rock,
// the more presses it gets.
int32_t fireFramesForScale(int8_t scale) {
    if (scale == kLargeRockScale) return kLargeRockFireFrames;
    if (scale == kMediumRockScale) return kMediumRockFireFrames;
    return kSmallRockFireFrames;
}

// Steps until a plan's firing phase begins: its turn presses plus its wait.
int32_t planCost(const Plan& p) {
    return std::abs(p.turn) + p.waitFrames;
}

// The heading ring's slot of stamp or fire frame `s`; also for the few stamps below 0 that a
// fire frame less the keys delay can give at the start of a run.
int headingSlot(int32_t s) {
    const int slot = s % kHeadingHistLen;
    return slot < 0 ? slot + kHeadingHistLen : slot;
}

// The plan of searches.plan when it costs less than `bound`, else an invalid plan: searches that
// can skip what costs more do.
template <class S>
Plan planBelow(const S& searches, const Position& ship, unsigned char heading, const Target& target,
               int maxTurn, int delayFrames, int bound) {
    if constexpr (requires {
                      searches.planBelow(ship, heading, target, maxTurn, delayFrames, 0);
                  }) {
        return searches.planBelow(ship, heading, target, maxTurn, delayFrames, bound);
    } else {
        Plan p = searches.plan(ship, heading, target, maxTurn, delayFrames);
        if (p.valid && planCost(p) >= bound) p.valid = false;
        return p;
    }
}

// The rock slot that reaches the ship of `tracks` first by searches.collision: the first of the
// fewest frames under kNoCollisionFrames, with its frames in `frames`; -1 if none.
template <class S>
int firstToReachShip(const TrackState& tracks, const S& searches, int& frames) {
    int best = kNoCollisionFrames;
    int first = -1;
    for (int i = 0; i < tracks.rockCount; ++i) {
        const int c = searches.collision(tracks.rocks[i], tracks.ship.Pos(0));
        if (c < best) {
            best = c;
            first = i;
        }
    }
    if (first >= 0) frames = best;
    return first;
}

// Whether `target` was fired at or chosen too lately to be taken again in the step of `stamp`:
// its shot had no time to meet it yet, leaving `delay` frames after its step.
bool aimedAtLately(const Target& target, int32_t stamp, int delay) {
    return target.lastAimFrame >= stamp - (kAimHoldoffStamps + delay);
}

}  // namespace

template <class S>
KeysPacket AIControl::step(const GameStatus& status, int lost, int latency, const S& searches) {
    const int delay = planKeysDelay(latency);
    followHeldTurn(lost);
    tracks.update(status, lost);
    const int32_t stamp = tracks.frame + kStampAheadFrames;
    lastStep.start(stamp, delay);
    calibrateHeading(delay);
    rememberHeading(stamp);
    KeysPacket keys;
    bool fired = fireHeldPlan(keys);
    if (fireAtRocksInSight(searches, stamp, delay, keys)) fired = true;
    // The chosen target is stamped also when its search failed.
    if (Target* chosen = chooseNewPlan(searches, stamp, delay)) {
        chosen->lastAimFrame = stamp;
        lastStep.chosen = targetId(chosen);
        if (plan.valid) lastStep.chosenPlan = plan;
    }
    turnTowardPlan(keys);
    finishStep(stamp, keys, latency, fired);
    lastStep.keys = keys.keys;
    return keys;
}

int AIControl::planKeysDelay(int latency) {
    // The keys of this step act that many frames later than on the next frame, so every
    // prediction of what they meet looks that much further.
    keysDelay.add(latency);
    return delayFrames();
}

void AIControl::followHeldTurn(int lost) {
    // Keys are held for the frames that were never seen, so a turn key of the previous step
    // turned the ship once more per lost frame; the held plan still aims at the same heading.
    const int8_t delta = static_cast<int8_t>(lost * turnLastStep);
    heading = static_cast<uint8_t>(heading + delta);
    if (plan.valid) plan.turn -= delta;
}

inline void AIControl::calibrateHeading(int delay) {
    for (int i = 0; i < tracks.shotCount; ++i) {
        const AIShot& shot = tracks.shots[i];
        if (shot.fireFrame <= lastCalibFrame || shot.histlen < kCalibMinEntries) continue;
        const int j = shotTableRow(shot);
        if (j < 0) continue;
        // The row holds the shot from its first display on, one entry per frame since.
        hiddenLag.shot(tracks.frame - shot.histlen + 1, static_cast<uint8_t>(j));
        lastCalibFrame = shot.fireFrame;
        // The shot left `delay` frames after the step that pressed fire.
        const uint8_t g = headingHist[headingSlot(shot.fireFrame - delay)];
        const uint8_t d = static_cast<uint8_t>(j - g);
        lastStep.calibrated = true;
        lastStep.calibShot = static_cast<int16_t>(i);
        lastStep.calibRow = static_cast<uint8_t>(j);
        lastStep.calibCorrection = static_cast<int8_t>(lastStep.calibCorrection + d);
        if (d != 0) {
            for (uint8_t& h : headingHist) h = static_cast<uint8_t>(h + d);
            heading = static_cast<uint8_t>(heading + d);
        }
    }
}

void AIControl::rememberHeading(int32_t stamp) {
    headingHist[stamp % kHeadingHistLen] = heading;
}

bool AIControl::fireHeldPlan(KeysPacket& keys) {
    if (!plan.valid) return false;
    // Fire is never held in two consecutive steps of a plan.
    const bool firing = plan.turn == 0 && plan.waitFrames <= 0;
    const bool pressed = !firedLastStep && firing && plan.fireFrames % 2 != 0;
    if (pressed) keys.fire(true);
    if (firing) {
        --plan.fireFrames;
        if (plan.fireFrames == 0) plan.valid = false;
    }
    return pressed;
}

template <class S>
bool AIControl::fireAtRocksInSight(const S& searches, int32_t stamp, int delay, KeysPacket& keys) {
    if (!tracks.shipPresent) return false;
    bool fired = false;
    for (int i = 0; i < tracks.rockCount; ++i) {
        RockTarget& rock = tracks.rocks[i];
        if (aimedAtLately(rock, stamp, delay)) continue;
        if (searches.hits(heading, rock, delay)) {
            lastStep.firedAt[lastStep.firedAtCount++] = static_cast<int16_t>(i);
            rock.lastAimFrame = stamp;
            keys.fire(true);
            fired = true;
        }
    }
    return fired;
}

template <class S>
Target* AIControl::chooseNewPlan(const S& searches, int32_t stamp, int delay) {
    if (plan.valid || !tracks.shipPresent) return nullptr;
    Target* chosen = nullptr;
    if (tracks.saucerPresent) chosen = planForSaucer(searches, delay);
    if (!plan.valid) {
        if (Target* urgent = planForMostUrgentRock(searches, delay)) chosen = urgent;
    }
    if (!plan.valid) {
        if (Target* cheapest = planForCheapestRock(searches, stamp, delay)) chosen = cheapest;
    }
    return chosen;
}

template <class S>
Target* AIControl::planForSaucer(const S& searches, int delay) {
    plan = searches.plan(tracks.ship.Pos(0), heading, tracks.saucer, kPlanMaxTurn, delay);
    plan.fireFrames = kSaucerFireFrames;
    return &tracks.saucer;
}

template <class S>
Target* AIControl::planForMostUrgentRock(const S& searches, int delay) {
    // The searches read no state, so one search for it is all the plans of the rocks that led
    // before it would have come to.
    int frames = 0;
    const int urgent = firstToReachShip(tracks, searches, frames);
    lastStep.urgentSearched = true;
    if (urgent < 0) return nullptr;
    lastStep.urgent = static_cast<int16_t>(urgent);
    lastStep.urgentFrames = static_cast<int16_t>(frames);
    RockTarget* first = &tracks.rocks[urgent];
    plan = searches.plan(tracks.ship.Pos(0), heading, *first, kPlanMaxTurn, delay);
    plan.fireFrames = fireFramesForScale(first->scale);
    return first;
}

template <class S>
Target* AIControl::planForCheapestRock(const S& searches, int32_t stamp, int delay) {
    Target* chosen = nullptr;
    for (int i = 0; i < tracks.rockCount; ++i) {
        RockTarget& rock = tracks.rocks[i];
        if (aimedAtLately(rock, stamp, delay)) continue;
        // Each search is bounded by the cost of the best plan found so far.
        const int maxTurn = plan.valid ? planCost(plan) : kPlanMaxTurn;
        Plan p = plan.valid ? planBelow(searches, tracks.ship.Pos(0), heading, rock, maxTurn, delay,
                                        planCost(plan))
                            : searches.plan(tracks.ship.Pos(0), heading, rock, maxTurn, delay);
        p.fireFrames = fireFramesForScale(rock.scale);
        if (p.valid && (!plan.valid || planCost(p) < planCost(plan))) {
            plan = p;
            chosen = &rock;
        }
    }
    return chosen;
}

inline void AIControl::turnTowardPlan(KeysPacket& keys) {
    using Reason = StepRecord::TurnReason;
    turnLastStep = 0;
    Reason reason = Reason::PlanTurn;
    if (!plan.valid) {
        // With nothing to do the ship keeps turning left.
        keys.left(true);
        ++heading;
        turnLastStep = 1;
        reason = Reason::NoPlan;
    } else if (plan.turn > 0) {
        keys.left(true);
        ++heading;
        --plan.turn;
        turnLastStep = 1;
    } else if (plan.turn < 0) {
        keys.right(true);
        --heading;
        ++plan.turn;
        turnLastStep = -1;
    } else if (plan.waitFrames > 0) {
        --plan.waitFrames;
        reason = Reason::PlanWait;
    } else {
        reason = Reason::PlanFiring;
    }
    lastStep.turn = turnLastStep;
    lastStep.turnReason = reason;
}

int16_t AIControl::targetId(const Target* target) const {
    if (target == &tracks.saucer) return StepRecord::kSaucerTarget;
    return static_cast<int16_t>(static_cast<const RockTarget*>(target) - tracks.rocks);
}

void AIControl::finishStep(int32_t stamp, const KeysPacket& keys, int latency, bool fired) {
    firedLastStep = fired;
    hiddenLag.step(stamp, keys.keys, latency, tracks.shipPresent != 0);
}

KeysPacket AIControl::process(const GameStatus& status, int lost, int latency) {
    // The member searches, called directly.
    struct Members {
        AIControl& ai;
        Plan plan(const Position& ship, unsigned char h, const Target& target, int maxTurn,
                  int delayFrames) const {
            return ai.planShotTab(ship, h, target, maxTurn, delayFrames);
        }
        Plan planBelow(const Position& ship, unsigned char h, const Target& target, int maxTurn,
                       int delayFrames, int bound) const {
            assert(ship.x == 524);
            assert(ship.y == 524);
            return searchShotPlanBelow(ship, h, target, maxTurn, delayFrames, bound);
        }
        bool hits(unsigned char h, const Target& target, int delayFrames) const {
            return ai.shotHits(h, target, delayFrames);
        }
        int collision(const Target& target, const Position& ship) const {
            return ai.framesToCollision(target, ship);
        }
    };
    return step(status, lost, latency, Members{*this});
}

int AIControl::mostUrgentRock(int& frames) const {
    if (!tracks.shipPresent) return -1;
    struct Member {
        const AIControl& ai;
        int collision(const Target& target, const Position& ship) const {
            return ai.framesToCollision(target, ship);
        }
    };
    return firstToReachShip(tracks, Member{*this}, frames);
}

KeysPacket AIControl::process(const GameStatus& status, int lost, int latency,
                              const Searches& searches) {
    return step(status, lost, latency, searches);
}

namespace {

// The function that the report of a failed planner precondition names: the planner's form
// without a keys delay, whichever form was called.
constexpr char kPlanShotTabName[] =
    "Plan AIControl::planShotTab(const Position&, unsigned char, const Target&, int)";

}  // namespace

// assert() with that function name; the same report, and like assert() never compiled out here.
#define FELS_PLANNER_ASSERT(cond) \
    ((cond) ? void(0) : __assert_fail(#cond, __FILE__, __LINE__, kPlanShotTabName))

Plan AIControl::planShotTab(const Position& ship, unsigned char heading, const Target& target,
                            int maxTurn, int delayFrames) {
    // The shot table holds flights from the start position only.
    FELS_PLANNER_ASSERT(ship.x == 524);
    FELS_PLANNER_ASSERT(ship.y == 524);
    return searchShotPlan(ship, heading, target, maxTurn, delayFrames);
}

#undef FELS_PLANNER_ASSERT

namespace {

// The straight flight of row j: entry k is (start + (k + 2) v) / 8 eighths rounded down, for k
// below `length`; the entries from `length` on hold no flight and are (0, 0).
struct RowFlight {
    int startX8, startY8;  // eighths
    int vx, vy;            // eighths per frame
    int length;
};

consteval std::array<RowFlight, kShotRows> makeRowFlights() {
    std::array<RowFlight, kShotRows> rows{};
    for (int j = 0; j < kShotRows; ++j) {
        const int a = shotRowDirection(j);
        RowFlight& f = rows[j];
        f.vx = shot_rule::floorShift(shot_rule::roundedCos127(a), 1);
        f.vy = shot_rule::floorShift(shot_rule::roundedSin127(a), 1);
        f.startX8 = 8 * kShipStart.x + shot_rule::floorShift(f.vx, 1);
        f.startY8 = 8 * kShipStart.y + shot_rule::floorShift(f.vy, 1);
        f.length = shot_rule::pathLength(j);
    }
    return rows;
}

constexpr std::array<RowFlight, kShotRows> kRowFlights = makeRowFlights();

// The integers t in [t0, t1] at which the straight path (ax, ay) + t (bx, by) may come closer
// than `bound` to the origin: at any t outside [first, last] it does not. Empty when first > last.
// Rounded a little outward, so that the rounding of doubles cannot leave out a t.
// Far above the rounding of doubles for lines of this size.
constexpr double kLineSlackEighths = 0.01;

struct Stretch {
    int first;
    int last;
};

Stretch nearStretch(double ax, double ay, double bx, double by, double bound, int t0, int t1) {
    const Stretch none{1, 0};
    const double bb = bx * bx + by * by;
    if (bb == 0) return ax * ax + ay * ay < bound * bound ? Stretch{t0, t1} : none;
    const double tMid = -(ax * bx + ay * by) / bb;  // nearest to the origin
    const double mx = ax + tMid * bx;
    const double my = ay + tMid * by;
    const double inside = bound * bound - (mx * mx + my * my);
    if (inside <= 0) return none;
    const double half = std::sqrt(inside / bb);
    const double lo = std::floor(tMid - half);
    const double hi = std::ceil(tMid + half);
    if (hi < t0 || lo > t1) return none;
    return Stretch{lo < t0 ? t0 : static_cast<int>(lo), hi > t1 ? t1 : static_cast<int>(hi)};
}

// Whether the whole straight line (ax, ay) + t (bx, by), in eighths, passes farther than `bound`
// screen units from the origin, and by more than rounding: then nearStretch finds no t on it. A
// line of direction 0 is left to nearStretch.
bool lineFartherThan(int ax, int ay, int bx, int by, double bound) {
    const double cross = static_cast<double>(ax) * by - static_cast<double>(ay) * bx;
    const double bb = static_cast<double>(bx) * bx + static_cast<double>(by) * by;
    // Its distance is |a x b| / |b|; 8 bound in eighths, squared, with a little to spare.
    const double bound8 = 8 * bound + kLineSlackEighths;
    return bb > 0 && cross * cross > bound8 * bound8 * bb;
}

// A position rounded toward zero or down is less than one unit off its exact value on each axis,
// so less than sqrt(2) units off in all; the bounds below allow 1.5 per rounded position.
constexpr double kRoundingUnits = 1.5;

}  // namespace

bool AIControl::shotHits(unsigned char heading, const Target& target, int delayFrames) const {
    const int r = target.radius;
    const double limit = kShotHitShare * (r * r);
    const ShotRow& row = ShotTable[heading];
    const Position& p0 = target.path.Pos(0);
    const int vx = target.path.vx;
    const int vy = target.path.vy;

    // Only the entries whose straight line comes near the target's straight path need the exact
    // test: entry k and the prediction k + 2 frames on are each rounded from a straight path.
    auto anyHit = [&](Stretch s) {
        for (int k = s.first; k <= s.last; ++k) {
            // Entry k is displayed k + 2 frames after the step that presses fire, and later by
            // the keys delay.
            const Position p = target.path.Predict(k + 2 + delayFrames);
            if (limit > squaredLength(row[k].x - p.x, row[k].y - p.y)) return true;
        }
        return false;
    };
    const double reach = std::sqrt(limit);
    const RowFlight& f = kRowFlights[heading];
    // Entries with a flight, less the prediction: (start - 8 p0 - D v + 2 (v_row - v)) / 8 per
    // axis and (v_row - v) / 8 more per entry, for a keys delay of D.
    const int bx8 = f.vx - vx;
    const int by8 = f.vy - vy;
    const int ax8 = f.startX8 - 8 * p0.x - delayFrames * vx + 2 * bx8;
    const int ay8 = f.startY8 - 8 * p0.y - delayFrames * vy + 2 * by8;
    const double flightBound = reach + 2 * kRoundingUnits;
    if (f.length > 0 && !lineFartherThan(ax8, ay8, bx8, by8, flightBound) &&
        anyHit(nearStretch(ax8 * 0.125, ay8 * 0.125, bx8 * 0.125, by8 * 0.125, flightBound, 0,
                           f.length - 1)))
        return true;
    // Entries without a flight are (0, 0): only the prediction moves.
    if (f.length < kShotEntries) {
        const int wx8 = -(8 * p0.x + (2 + delayFrames) * vx);
        const int wy8 = -(8 * p0.y + (2 + delayFrames) * vy);
        const double originBound = reach + kRoundingUnits;
        if (!lineFartherThan(wx8, wy8, -vx, -vy, originBound) &&
            anyHit(nearStretch(wx8 * 0.125, wy8 * 0.125, -vx * 0.125, -vy * 0.125, originBound,
                               f.length, kShotEntries - 1)))
            return true;
    }
    return false;
}

int AIControl::framesToCollision(const Target& target, const Position& ship) const {
    const Position& p0 = target.path.Pos(0);
    const int dx0 = ship.x - p0.x;
    const int dy0 = ship.y - p0.y;
    if (squaredLength(dx0, dy0) < kCollisionNearUnits * kCollisionNearUnits) return 0;
    const int r = target.radius;
    const int reach = (2 * r + 2 * kCollisionMarginUnits) * (r + kCollisionMarginUnits);
    const int vx = target.path.vx;
    const int vy = target.path.vy;
    // Only the frames in which the exact straight path comes near the ship need the test.
    const double bound = std::sqrt(static_cast<double>(reach)) + kRoundingUnits;
    if (lineFartherThan(-8 * dx0, -8 * dy0, vx, vy, bound)) return kNoCollisionFrames;
    const Stretch s =
        nearStretch(-dx0, -dy0, vx * 0.125, vy * 0.125, bound, 0, kNoCollisionFrames - 1);
    for (int i = s.first; i <= s.last; ++i) {
        // The whole sum is truncated, not the offset alone as in Predict.
        const int px = static_cast<int>(p0.x + (i * vx) * 0.125);
        const int py = static_cast<int>(p0.y + (i * vy) * 0.125);
        if (reach > squaredLength(ship.x - px, ship.y - py)) return i;
    }
    return kNoCollisionFrames;
}
