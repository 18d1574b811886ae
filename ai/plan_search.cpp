// The search finds the same plan as trying every offset, row and entry in order, but looks only
// where a hit is possible:
//  - entry k of every row lies nearly on a circle around the ship, so for a prediction P only the
//    entries whose distance from the ship is within the hit reach of P's distance can meet it;
//  - among those, only the directions within the angle that the hit disc around P covers, seen
//    from the ship, widened by how far the entries at k stray from their row's direction;
//  - the cost of a candidate is i - 2 - ceil(k / 2) and k <= i - 2, so no offset from i on can
//    cost less than (i - 2) / 2: once the best cost is that low, the search is over;
//  - the predictions of a run of offsets lie near one straight line, so the entries that can
//    meet any of them lie near it too: on a run of rings and within a window of directions,
//    which bound the turn, the time and the cost of every candidate of the run. A run that can
//    hold no better candidate is passed over whole; the others are halved down to a few offsets.
// The bounds are taken a little wide, so rounding in them can only add rows that the exact
// integer test then rejects.
#include "ai/plan_search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ai/shot_table_rule.h"

namespace {

// Game direction units (256 to the turn) per radian.
constexpr double kDirPerRadian = 128.0 / kPi;
constexpr int kDirections = 256;
// A hit lies closer than sqrt(3)/2 r to the prediction (4 d^2 < 3 r^2); this share is a little
// above sqrt(3)/2 = 0.8660254038.
constexpr double kHitReachShare = 0.8660255;
// Added to every bound, in screen units or direction units: far above the rounding of doubles
// for numbers of this size.
constexpr double kBoundSlack = 1e-6;

// Square root and arc tangent for the bounds below, evaluated by the compiler: Newton's method,
// and a series after halving the angle until it is small. Good to about 1e-13.
constexpr double sqrtConst(double v) {
    if (v <= 0) return 0;
    double x = v < 1 ? 1 : v;
    for (int n = 0; n < 100; ++n) {
        const double next = 0.5 * (x + v / x);
        if (next >= x) break;
        x = next;
    }
    return x;
}

constexpr double atanConst(double x) {
    // atan x = 2 atan(x / (1 + sqrt(1 + x^2))) brings |x| below 0.1 in a few halvings.
    double scale = 1;
    while (x > 0.1 || x < -0.1) {
        x = x / (1 + sqrtConst(1 + x * x));
        scale *= 2;
    }
    double term = x;
    double sum = x;
    for (int n = 1; n < 12; ++n) {
        term *= -x * x;
        sum += term / (2 * n + 1);
    }
    return scale * sum;
}

// The angle of (x, y) in radians, -pi to pi.
constexpr double atan2Const(double y, double x) {
    if (x > 0) return atanConst(y / x);
    if (x < 0) return y >= 0 ? atanConst(y / x) + kPi : atanConst(y / x) - kPi;
    return y > 0 ? kPi / 2 : y < 0 ? -kPi / 2 : 0;
}

// Per entry index k, where the entries with a flight lie: their distance from the ship and how
// far their angle seen from the ship strays from their row's direction. Entries without a flight
// are (0, 0); a prediction that could meet them is searched without these bounds.
struct EntryBounds {
    double minDistUnits[kShotEntries] = {};
    double maxDistUnits[kShotEntries] = {};
    double maxStrayDir[kShotEntries] = {};
    double maxStrayFromDir[kShotEntries] = {};  // the largest stray of entry k and later ones
    uint8_t rowOfDirection[kDirections] = {};   // the row whose flight goes in game direction a
};

// The table as the compiler sees it; the search itself reads ShotTable, which holds the same.
constexpr ShotTableData kRuleTable = shot_rule::makeShotTable();

consteval EntryBounds makeEntryBounds() {
    EntryBounds b;
    for (int a = 0; a < kDirections; ++a)
        b.rowOfDirection[a] = static_cast<uint8_t>(shotRowOfDirection(a));
    for (int k = 0; k < kShotEntries; ++k) {
        b.minDistUnits[k] = 1e9;
        for (int j = 0; j < kShotRows; ++j) {
            const ShotEntry& e = kRuleTable[j][k];
            if (e.x == 0 && e.y == 0) continue;
            const double dx = e.x - kShipStart.x;
            const double dy = e.y - kShipStart.y;
            const double dist = sqrtConst(dx * dx + dy * dy);
            b.minDistUnits[k] = std::min(b.minDistUnits[k], dist);
            b.maxDistUnits[k] = std::max(b.maxDistUnits[k], dist);
            double stray = atan2Const(dy, dx) * kDirPerRadian - shotRowDirection(j);
            while (stray > kDirections / 2) stray -= kDirections;
            while (stray < -kDirections / 2) stray += kDirections;
            b.maxStrayDir[k] = std::max(b.maxStrayDir[k], stray < 0 ? -stray : stray);
        }
    }
    for (int k = kShotEntries - 1; k >= 0; --k)
        b.maxStrayFromDir[k] =
            std::max(b.maxStrayDir[k], k + 1 < kShotEntries ? b.maxStrayFromDir[k + 1] : 0.0);
    return b;
}

constexpr EntryBounds kBounds = makeEntryBounds();

// Both the nearest and the farthest entry of index k lie farther out as k grows, so the entries
// whose distance from the ship is within reach of a given one form one run of k.
consteval bool ringsGrow() {
    for (int k = 1; k < kShotEntries; ++k)
        if (!(kBounds.minDistUnits[k] > kBounds.minDistUnits[k - 1] &&
              kBounds.maxDistUnits[k] > kBounds.maxDistUnits[k - 1]))
            return false;
    return true;
}
static_assert(ringsGrow());

// The rings per whole unit of distance from the ship: consecutive rings lie more than a unit
// apart, so at most one ring lies in each unit and one comparison finishes a look-up.
constexpr int kRingUnits = 1024;  // beyond every ring; the farthest entries lie within 600 units

consteval bool ringsApart() {
    for (int k = 1; k < kShotEntries; ++k)
        if (!(kBounds.minDistUnits[k] - kBounds.minDistUnits[k - 1] > 1 &&
              kBounds.maxDistUnits[k] - kBounds.maxDistUnits[k - 1] > 1))
            return false;
    return kBounds.maxDistUnits[kShotEntries - 1] < kRingUnits;
}
static_assert(ringsApart());

struct RingTables {
    int8_t lastWithin[kRingUnits] = {};   // lastRingWithin(u) for the whole unit u
    int8_t firstBeyond[kRingUnits] = {};  // firstRingBeyond(u + 1)
};

consteval RingTables makeRingTables() {
    RingTables t;
    for (int u = 0; u < kRingUnits; ++u) {
        int last = -1;
        while (last + 1 < kShotEntries && kBounds.minDistUnits[last + 1] < u) ++last;
        t.lastWithin[u] = static_cast<int8_t>(last);
        int first = 0;
        while (first < kShotEntries && !(kBounds.maxDistUnits[first] > u + 1)) ++first;
        t.firstBeyond[u] = static_cast<int8_t>(first);
    }
    return t;
}

constexpr RingTables kRings = makeRingTables();

// The last k whose nearest entry lies closer than d to the ship; -1 if none. For d >= 0.
inline int lastRingWithin(double d) {
    if (d >= kRingUnits) return kShotEntries - 1;
    // For u <= d < u + 1 the answer is that of u, or one more when the next ring lies below d.
    int k = kRings.lastWithin[static_cast<int>(d)];
    if (k + 1 < kShotEntries && kBounds.minDistUnits[k + 1] < d) ++k;
    return k;
}

// The first k whose farthest entry lies farther than d from the ship; kShotEntries if none.
inline int firstRingBeyond(double d) {
    if (d < 0) return 0;
    if (d >= kRingUnits) return kShotEntries;
    // For u <= d < u + 1 the answer is that of u + 1, or one less when that ring lies beyond d.
    int k = kRings.firstBeyond[static_cast<int>(d)];
    if (k > 0 && kBounds.maxDistUnits[k - 1] > d) --k;
    return k;
}

// The best candidate so far and the order that decides between candidates.
struct Best {
    bool valid = false;
    int cost = 0;
    int offset = 0;
    int turn = 0;
    int entry = 0;
    int replaced = 0;  // offers taken

    // Lower cost wins; on equal cost the earlier offset, then the lower turn, then the lower
    // entry: the first of the straightforward search's order.
    void offer(int c, int i, int t, int k) {
        if (valid &&
            (c > cost || (c == cost && (i > offset ||
                                        (i == offset && (t > turn || (t == turn && k >= entry)))))))
            return;
        valid = true;
        ++replaced;
        cost = c;
        offset = i;
        turn = t;
        entry = k;
    }
};

// dx^2 + dy^2 < 0.75 r^2 in integers; the magnitude tests come first and keep the squares small.
inline bool meets(const Position& p, const ShotEntry& e, int r) {
    const int dx = p.x - e.x;
    const int dy = p.y - e.y;
    return std::abs(dx) < r && std::abs(dy) < r && 4 * (dx * dx + dy * dy) < 3 * r * r;
}

// Every row within m steps and every entry of [kLow, kHigh) at offset i, without the bounds.
void scanOffset(Best& best, const Position& p, unsigned char heading, int m, int r, int i, int kLow,
                int kHigh) {
    for (int t = -m; t <= m; ++t) {
        const int row = (heading + t) & (kShotRows - 1);
        for (int k = kLow; k < kHigh; ++k) {
            if (!meets(p, ShotTable[row][k], r)) continue;
            const int wait = i - k - std::abs(t) - 2;
            if (wait < 0) continue;
            best.offer(k / 2 + std::abs(t) + wait, i, t, k);
        }
    }
}

// The flight estimate's index, trunc(shotFlightTime) = trunc((8 sqrt(n) - 111) / 64) for
// n = dx^2 + dy^2, steps up at these n: it is -1 below kFlightStart[1] and t from
// kFlightStart[t + 1] on. 64 n is even and (64 t + 111)^2 odd, so no n lies on a step.
constexpr int kFlightBeyond = kShotEntries + kPlanEntryWindow;  // from here the window is empty
constexpr int kFlightReachUnits = 700;  // beyond it on either axis the index is kFlightBeyond

struct FlightSteps {
    int start[kFlightBeyond + 2] = {};
};

consteval FlightSteps makeFlightSteps() {
    FlightSteps f;
    f.start[0] = 0;
    f.start[1] = 35;  // 64 n > 47^2: the estimate exceeds -1, truncated to 0
    for (int t = 1; t <= kFlightBeyond; ++t)
        f.start[t + 1] = (64 * t + 111) * (64 * t + 111) / 64 + 1;
    return f;
}

constexpr FlightSteps kFlightSteps = makeFlightSteps();
constexpr const int* kFlightStart = kFlightSteps.start;
static_assert(kFlightStart[kFlightBeyond + 1] <= kFlightReachUnits * kFlightReachUnits);

// atan x for 0 <= x <= 1: an odd polynomial of degree 17 fitted over the interval, off by
// under 2e-8 radians.
inline double atanUnit(double x) {
    const double z = x * x;
    double p = 0.0028662257;
    p = p * z - 0.0161657367;
    p = p * z + 0.0429096138;
    p = p * z - 0.0752896400;
    p = p * z + 0.1065626393;
    p = p * z - 0.1420889944;
    p = p * z + 0.1999355085;
    p = p * z - 0.3333314528;
    return x * (1 + p * z);
}

}  // namespace

double directionUnits(int dx, int dy) {
    const double ax = std::abs(dx);
    const double ay = std::abs(dy);
    double a = ay <= ax ? atanUnit(ay / ax) : kPi / 2 - atanUnit(ax / ay);
    if (dx < 0) a = kPi - a;
    if (dy < 0) a = -a;
    return a * kDirPerRadian;
}

namespace {

// The index for n = dx^2 + dy^2 (at most 2 · 700^2) without a square root: consecutive steps lie
// more than 2^kFlightBucketShift apart, so the bucket of n >> kFlightBucketShift holds at most
// one; the table gives the index at the bucket's first n and one comparison the rest.
constexpr int kFlightBucketShift = 7;
constexpr int kFlightBuckets =
    ((2 * kFlightReachUnits * kFlightReachUnits) >> kFlightBucketShift) + 1;

struct FlightBuckets {
    int8_t entry[kFlightBuckets] = {};
};

consteval FlightBuckets makeFlightBuckets() {
    FlightBuckets b;
    int e = -1;
    for (int q = 0; q < kFlightBuckets; ++q) {
        const int n = q << kFlightBucketShift;
        while (e < kFlightBeyond && n >= kFlightStart[e + 2]) ++e;
        b.entry[q] = static_cast<int8_t>(e);
    }
    return b;
}

// The steps are kFlightStart[1], kFlightStart[2], ...
consteval bool flightStepsApart() {
    for (int t = 1; t <= kFlightBeyond; ++t)
        if (kFlightStart[t + 1] - kFlightStart[t] < (1 << kFlightBucketShift)) return false;
    return true;
}
static_assert(flightStepsApart());

constexpr FlightBuckets kFlightBucketTable = makeFlightBuckets();

inline int flightEntryOf(int n) {
    int e = kFlightBucketTable.entry[n >> kFlightBucketShift];
    if (e < kFlightBeyond && n >= kFlightStart[e + 2]) ++e;
    return e;
}

// std::floor and std::ceil for values well inside int's range, as whole numbers.
inline int floorToInt(double x) {
    const int t = static_cast<int>(x);  // toward zero
    return t > x ? t - 1 : t;
}

inline int ceilToInt(double x) {
    const int t = static_cast<int>(x);
    return t < x ? t + 1 : t;
}

// The directions a..b (both included, fewer than 256) that can hold the entries near P; `all`
// for every direction.
struct DirectionWindow {
    bool all;
    int first;
    int last;
};

// Directions a, a + 3, a + 6, ... belong to rows j, j + 1, j + 2, ...: the window splits into up
// to three runs of consecutive rows. Calls f(first row, number of rows) for each.
template <class F>
constexpr void forRowRuns(const DirectionWindow& w, F f) {
    for (int a = w.first; a <= w.last && a < w.first + 3; ++a)
        f(kBounds.rowOfDirection[a & (kDirections - 1)], (w.last - a) / 3 + 1);
}

// The smallest |turn| from heading h to a row of the directions 3 h + u .. 3 h + u + n - 1 is
// fewest[n][u] for n >= 1: the row of direction a is 171 a mod 256, as 3 * 171 is
// 1 modulo 256, so the turn to it is 171 (a - 3 h) modulo 256, whatever h is.
struct TurnTable {
    uint8_t fewest[kDirections][kDirections] = {};  // row 0 unused
};

consteval int turnSteps(int u) {
    const int t = (171 * u) & (kShotRows - 1);
    return t <= kShotRows / 2 ? t : kShotRows - t;
}

consteval TurnTable makeTurnTable() {
    TurnTable t;
    for (int u = 0; u < kDirections; ++u) t.fewest[1][u] = static_cast<uint8_t>(turnSteps(u));
    for (int n = 2; n < kDirections; ++n)
        for (int u = 0; u < kDirections; ++u)
            t.fewest[n][u] = static_cast<uint8_t>(
                std::min<int>(t.fewest[n - 1][u], turnSteps((u + n - 1) & (kDirections - 1))));
    return t;
}

constexpr TurnTable kTurnTable = makeTurnTable();

// The smallest |turn| from `heading` to a row of the window, by following its runs of rows.
constexpr int fewestTurnsByRuns(const DirectionWindow& w, unsigned char heading) {
    if (w.all) return 0;
    int fewest = kShotRows;
    forRowRuns(w, [&](int row0, int count) {
        if (((heading - row0) & (kShotRows - 1)) < count) {
            fewest = 0;
            return;
        }
        const int ahead = (row0 - heading) & (kShotRows - 1);
        const int behind = (heading - (row0 + count - 1)) & (kShotRows - 1);
        fewest = std::min(fewest, std::min(ahead, behind));
    });
    return fewest;
}

// The smallest |turn| from `heading` to a row of the window; kShotRows for an empty one.
constexpr int fewestTurns(const DirectionWindow& w, unsigned char heading) {
    if (w.all) return 0;
    const int n = w.last - w.first + 1;
    if (n <= 0) return kShotRows;
    return kTurnTable.fewest[n][(w.first - 3 * heading) & (kDirections - 1)];
}

// The table against the runs: windows of every length from every fourth first direction from
// heading 0, and from every thirteenth from two more headings (the compiler's evaluation has a
// budget).
consteval bool turnTableAgrees(int heading, int firstStep) {
    for (int first = -3; first < kDirections; first += firstStep)
        for (int n = 0; n < kDirections; ++n) {
            const DirectionWindow w{false, first, first + n - 1};
            if (fewestTurns(w, static_cast<unsigned char>(heading)) !=
                fewestTurnsByRuns(w, static_cast<unsigned char>(heading)))
                return false;
        }
    return true;
}
static_assert(turnTableAgrees(0, 4));
static_assert(turnTableAgrees(171, 13));
static_assert(turnTableAgrees(254, 13));

// Calls f(row, turn) for each row of the window within mk steps of `heading`.
template <class F>
void forRowsWithin(const DirectionWindow& w, unsigned char heading, int mk, F f) {
    if (w.all) {
        for (int t = -mk; t <= mk; ++t) f((heading + t) & (kShotRows - 1), t);
        return;
    }
    forRowRuns(w, [&](int row0, int count) {
        // The run's rows are row0 + q; u is turn + mk of row0, modulo 256.
        const int u = (row0 - heading + mk) & (kShotRows - 1);
        const int qLow = u <= 2 * mk ? 0 : kShotRows - u;
        const int qHigh = std::min(count - 1, qLow + 2 * mk - (u <= 2 * mk ? u : 0));
        for (int q = qLow; q <= qHigh; ++q)
            f((row0 + q) & (kShotRows - 1), ((u + q) & (kShotRows - 1)) - mk);
    });
}

}  // namespace

int flightEntryEstimate(int dx, int dy) {
    if (std::abs(dx) > kFlightReachUnits || std::abs(dy) > kFlightReachUnits) return kFlightBeyond;
    return flightEntryOf(dx * dx + dy * dy);
}

namespace {

// A prediction's distance from the ship changes from one offset to the next by at most the
// step, |v| / 8 + 1 units on each axis (the rounding of two positions), and by at most this many
// units more where it crosses an edge of the playfield: from 499 to 524 units on x, 371 to 396
// on y, seen from (524, 524).
constexpr double kEdgeCrossingUnits = 27;
// Far above the rounding of doubles for distances of this size.
constexpr double kRangeSlackUnits = 0.01;

// Bounds on the distance from the ship of the predictions at every offset, from that of the
// first, for predictions that wrapPos brings onto the playfield at every offset (the edges are
// then crossed at most twice on each axis). Not `known` for any other.
struct DistanceRange {
    bool known = false;
    double first = 0;  // units, at offset 2
    double step = 0;   // units per offset
    double edges = 0;  // units, for the crossings of edges

    double low(int i) const { return first - (i - 2) * step - edges; }
    double high(int i) const { return first + (i - 2) * step + edges; }
};

// The unwrapped prediction at offset 2 is (sumX / 8, sumY / 8), and the sums move on by v.
DistanceRange distanceRange(const Position& ship, int64_t sumX, int64_t sumY, int vx, int vy) {
    DistanceRange d;
    if (!(ship == kShipStart)) return d;
    const int64_t lastX = (sumX + int64_t{kPlanOffsets - 3} * vx) / 8;
    const int64_t lastY = (sumY + int64_t{kPlanOffsets - 3} * vy) / 8;
    const int64_t x0 = std::min<int64_t>(sumX / 8, lastX), x1 = std::max<int64_t>(sumX / 8, lastX);
    const int64_t y0 = std::min<int64_t>(sumY / 8, lastY), y1 = std::max<int64_t>(sumY / 8, lastY);
    // One correction per axis brings these onto the playfield; the positions between the two
    // ends lie between them.
    if (x0 < -kFieldXUnits || x1 > kFieldXUnits + kFieldXUnits - 1 ||
        y0 < kFieldYMinUnits - kFieldYUnits || y1 > kFieldYMaxUnits + kFieldYUnits)
        return d;
    const int crossings = (x0 < 0 && x1 >= 0) + (x0 < kFieldXUnits && x1 >= kFieldXUnits) +
                          (y0 < kFieldYMinUnits && y1 >= kFieldYMinUnits) +
                          (y0 <= kFieldYMaxUnits && y1 > kFieldYMaxUnits);
    Position p{static_cast<int>(sumX / 8), static_cast<int>(sumY / 8)};
    wrapPos(p);
    const double dx = p.x - ship.x;
    const double dy = p.y - ship.y;
    d.known = true;
    d.first = std::sqrt(dx * dx + dy * dy);
    // A bound, so the rounding of the plain square root (against hypot's) is covered by the
    // slack the range's users add.
    const double stepX = std::abs(vx) / 8.0 + 1;
    const double stepY = std::abs(vy) / 8.0 + 1;
    d.step = std::sqrt(stepX * stepX + stepY * stepY);
    d.edges = crossings * kEdgeCrossingUnits;
    return d;
}

// True when every entry up to i - 2 lies nearer to the ship than `reach` of the prediction's
// distance at offset i: then no entry at offset i can meet it.
bool ringsShort(const DistanceRange& d, int i, double reach) {
    const double margin = reach + kBoundSlack + kRangeSlackUnits;
    return d.known && kBounds.maxDistUnits[i - 2] <= d.low(i) - margin;
}

// The first offset from 2 on that ringsShort leaves (kPlanOffsets if none): the offsets before it
// hold no candidate, and ringsShort holds for none after it, as the rings grow with the offset
// and the distance's lower bound shrinks (rounding keeps both orders).
int firstOffsetInReach(const DistanceRange& d, double reach) {
    int lo = 2;
    int hi = kPlanOffsets;  // ringsShort fails at hi, or hi is past the last offset
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (ringsShort(d, mid, reach))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// For an offset i from firstOffsetInReach on: false when no entry at offset i, of those that
// leave turn steps plus wait below costBound, can lie within `reach` of the prediction's
// distance, as the rings of the entries from i - 1 - costBound on lie farther out.
bool mayMeet(const DistanceRange& d, int i, int costBound, double reach) {
    if (!d.known) return true;
    const double margin = reach + kBoundSlack + kRangeSlackUnits;
    const int kLeast = i - 1 - costBound;
    if (kLeast >= kShotEntries) return false;
    return kLeast < 0 || kBounds.minDistUnits[kLeast] < d.high(i) + margin;
}

// No candidate costs this much in turn steps and wait: offsets stop at kPlanOffsets.
constexpr int kNoCostBound = kPlanOffsets;

// One search's inputs and its best candidate so far.
struct Search {
    Position ship;
    unsigned char heading;
    int m;  // the largest |turn|
    int r;  // the target's radius
    double reach;
    int vx, vy;
    int sumX0, sumY0;  // 8 p0 + (2 + D) v: the sums at offset i are these plus i v
    int costFloor;     // candidates whose turn steps plus wait, i - 2 - k, come below it may be
                       // left out
    int costBound;     // and those at it or above
    DistanceRange range;
    Best best;
    bool endAtOffer = false;  // whether the first offer taken ends the search
    bool over = false;        // no later offset can give a better candidate

    Position unwrapped(int i) const { return Position{(sumX0 + i * vx) / 8, (sumY0 + i * vy) / 8}; }
};

// Offsets 0 and 1 leave no entry: k <= i - 2 - |turn|. So a candidate at offset i costs at
// least (i - 2) / 2, and no offset from i on can beat a best that low from an earlier one.
bool searchOverAt(const Best& best, int i) {
    const int leastCost = (i - 2) / 2;
    return best.valid && (best.cost < leastCost || (best.cost == leastCost && best.offset < i));
}

// Every candidate of offset i, in the search's order.
void searchOffset(Search& s, int i) {
    if (!mayMeet(s.range, i, s.costBound, s.reach)) return;
    Best& best = s.best;
    const int r = s.r;
    const int m = s.m;
    const unsigned char heading = s.heading;
    const double reach = s.reach;
    // The whole sum 8 p0 + (i + 2 + D) v is divided at once, unlike Predict, which truncates the
    // displacement.
    Position p = s.unwrapped(i);
    wrapPos(p);
    const int dx = p.x - s.ship.x;
    const int dy = p.y - s.ship.y;
    // Farther out on either axis the entry window is empty.
    if (std::abs(dx) > kFlightReachUnits || std::abs(dy) > kFlightReachUnits) return;
    const int dist2 = dx * dx + dy * dy;
    const int e = flightEntryOf(dist2);
    // Entries up to i - 1 - costBound leave i - 2 - k, the turn steps plus wait, at the bound or
    // above.
    const int kLow = std::max(std::max(e - kPlanEntryWindow, 0), i - 1 - s.costBound);
    const int kHigh = std::min(e + kPlanEntryWindow, kShotEntries);
    const int kTop = std::min(kHigh - 1, i - 2 - s.costFloor);
    if (kTop < kLow) return;
    const double dist = std::sqrt(static_cast<double>(dist2));

    // Entries without a flight are (0, 0); only a prediction off the playfield comes near.
    if (std::abs(p.x) < r && std::abs(p.y) < r) {
        scanOffset(best, p, heading, m, r, i, kLow, kHigh);
        return;
    }

    // The entries whose distance from the ship is within reach of P's.
    int kMax = std::min(kTop, lastRingWithin(dist + reach + kBoundSlack));
    const int kMin = std::max(kLow, firstRingBeyond(dist - reach - kBoundSlack));
    if (kMin > kMax) return;

    // Half the angle that the hit disc covers, seen from the ship, is asin(reach / dist); its
    // tangent, reach / sqrt(dist^2 - reach^2), is larger and cheaper. All around when the ship
    // lies inside the disc.
    const bool allAround = dist <= reach + kBoundSlack;
    const double halfAngle =
        allAround ? 0 : reach / std::sqrt(dist2 - reach * reach) * kDirPerRadian;
    const double direction = allAround ? 0 : directionUnits(dx, dy);
    // The directions that can hold entries near P, for entries that stray up to `stray`.
    auto window = [&](double stray) {
        DirectionWindow w;
        const double width = halfAngle + stray + kDirectionToleranceDir + kBoundSlack;
        w.all = allAround || 2 * width + 1 >= kDirections;
        w.first = ceilToInt(direction - width);
        w.last = floorToInt(direction + width);
        return w;
    };

    // The fewest turn steps that reach any of these directions: entries above i - 2 - that leave
    // no time to turn. A window as wide as any from kMin on gives a bound.
    const DirectionWindow widest = window(kBounds.maxStrayFromDir[kMin]);
    const int turnNeeded = fewestTurns(widest, heading);
    if (turnNeeded > m) return;
    kMax = std::min(kMax, i - 2 - turnNeeded);

    // Higher entries cost less at the same offset, so they go first.
    for (int k = kMax; k >= kMin; --k) {
        const int cost = i - 2 - (k + 1) / 2;
        if (best.valid && (cost > best.cost || (cost == best.cost && best.offset < i))) break;
        const int mk = std::min(m, i - 2 - k);  // wait >= 0
        const ShotEntry* column = &ShotTable[0][k];
        forRowsWithin(window(kBounds.maxStrayDir[k]), heading, mk, [&](int row, int t) {
            if (meets(p, column[row * kShotEntries], r)) best.offer(cost, i, t, k);
        });
    }
}

// A prediction lies less than a unit from the straight line of its sum on each axis, and that
// line less than a unit from the line between the predictions at the ends of a run of offsets;
// with some to spare.
constexpr double kRunStrayUnits = 3;
// A run of this many offsets or fewer is searched offset by offset.
constexpr int kLeafOffsets = 8;

// The fewest turn steps to a row whose entries from kLo on can lie within `reach` of the line
// from (ax, ay) to (bx, by), seen from the ship, whose nearest point lies `near` (> reach) away:
// the directions between those of the ends, the short way round (the line passes the ship on
// one side), widened by the angle of the reach at that point and by the entries' stray.
int fewestTurnsToLine(unsigned char heading, int ax, int ay, int bx, int by, double near,
                      double reach, int kLo) {
    const double da = directionUnits(ax, ay);
    double span = directionUnits(bx, by) - da;
    if (span > kDirections / 2) span -= kDirections;
    if (span < -kDirections / 2) span += kDirections;
    const double lo = span < 0 ? da + span : da;
    const double hi = span < 0 ? da : da + span;
    const double halfAngle = reach / std::sqrt(near * near - reach * reach) * kDirPerRadian;
    const double width =
        halfAngle + kBounds.maxStrayFromDir[kLo] + 2 * kDirectionToleranceDir + kBoundSlack;
    DirectionWindow w;
    w.all = (hi - lo) + 2 * width + 1 >= kDirections;
    w.first = ceilToInt(lo - width);
    w.last = floorToInt(hi + width);
    return fewestTurns(w, heading);
}

// A run of offsets, first to last; empty when first > last.
struct OffsetRun {
    int first;
    int last;
};

// The part of the run that can hold a candidate that becomes the best, judged from the line
// between the predictions at the run's ends when both take the same wrap: every prediction of
// the run lies near that line, so the entries that can meet one lie near it too, on a run of
// rings and within a window of directions, which bound each candidate's turn, offset and cost.
OffsetRun narrowRun(const Search& s, OffsetRun run) {
    if (!(s.ship == kShipStart)) return run;
    const Position ua = s.unwrapped(run.first);
    const Position ub = s.unwrapped(run.last);
    Position pa = ua;
    Position pb = ub;
    wrapPos(pa);
    wrapPos(pb);
    // Each axis's unwrapped position moves one way, so equal wraps at both ends are the wrap of
    // every offset between.
    if (pa.x - ua.x != pb.x - ub.x || pa.y - ua.y != pb.y - ub.y) return run;
    // Near the origin, where the entries without a flight lie, every row is searched.
    const double bound = s.r + kRunStrayUnits;
    if (std::min(pa.x, pb.x) < bound && std::max(pa.x, pb.x) > -bound &&
        std::min(pa.y, pb.y) < bound && std::max(pa.y, pb.y) > -bound)
        return run;
    const int ax = pa.x - s.ship.x, ay = pa.y - s.ship.y;
    const int bx = pb.x - s.ship.x, by = pb.y - s.ship.y;
    // directionUnits keeps its tolerance within that reach of the ship.
    if (std::max(std::abs(ax), std::abs(bx)) > kFlightReachUnits ||
        std::max(std::abs(ay), std::abs(by)) > kFlightReachUnits)
        return run;

    // The nearest and the farthest point of the line from the ship.
    const double ex = bx - ax, ey = by - ay;
    const double len2 = ex * ex + ey * ey;
    const double t = len2 > 0 ? std::clamp(-(ax * ex + ay * ey) / len2, 0.0, 1.0) : 0;
    const double nx = ax + t * ex, ny = ay + t * ey;
    const double near = std::sqrt(nx * nx + ny * ny);
    const double far =
        std::sqrt(static_cast<double>(std::max(ax * ax + ay * ay, bx * bx + by * by)));
    const double reach = s.reach + kRunStrayUnits + kBoundSlack;

    // The entries within reach of the line lie on these rings.
    const int kLo = firstRingBeyond(near - reach - kRangeSlackUnits);
    const int kHi = lastRingWithin(far + reach + kRangeSlackUnits);
    const OffsetRun none{1, 0};
    if (kLo > kHi) return none;
    const int turnNeeded = near > reach + kBoundSlack
                               ? fewestTurnsToLine(s.heading, ax, ay, bx, by, near, reach, kLo)
                               : 0;
    if (turnNeeded > s.m) return none;

    // k <= i - 2 - |turn|, k <= i - 2 - costFloor, k >= i - 1 - costBound, and the cost
    // i - 2 - ceil(k / 2) is at most the best's.
    const int waitNeeded = std::max(turnNeeded, s.costFloor);
    OffsetRun held{std::max(run.first, kLo + 2 + waitNeeded),
                   std::min(run.last, kHi + 1 + s.costBound)};
    const Best& best = s.best;
    if (best.valid) held.last = std::min(held.last, best.cost + 2 + (kHi + 1) / 2);
    if (held.first > held.last) return none;
    const int kTop = std::min(kHi, held.last - 2 - waitNeeded);
    const int leastCost = held.first - 2 - (kTop + 1) / 2;
    if (best.valid &&
        (leastCost > best.cost || (leastCost == best.cost && best.offset < held.first)))
        return none;
    return held;
}

// The offsets of the run in order, passing over the parts that hold no better candidate.
void searchRun(Search& s, OffsetRun run) {
    if (s.over) return;
    run = narrowRun(s, run);
    if (run.first > run.last) return;
    if (run.last - run.first < kLeafOffsets) {
        for (int i = run.first; i <= run.last; ++i) {
            if (searchOverAt(s.best, i)) {
                s.over = true;
                return;
            }
            searchOffset(s, i);
            if (s.endAtOffer && s.best.replaced > 0) {
                s.over = true;
                return;
            }
        }
        return;
    }
    if (searchOverAt(s.best, run.first)) {
        s.over = true;
        return;
    }
    const int mid = (run.first + run.last) / 2;
    searchRun(s, {run.first, mid});
    searchRun(s, {mid + 1, run.last});
}

// The best candidate of those whose turn steps plus wait, i - 2 - k, come below costBound, and
// `best`, which must be one of them if valid: a candidate known beforehand ends the search sooner.
// Candidates below costFloor may be left out; with endAtOffer the search ends at the first offer
// taken, so that replaced tells whether any candidate beat `best`.
Best searchBelow(const Position& ship, unsigned char heading, const Target& target, int maxTurn,
                 int delayFrames, int costBound, Best best = {}, int costFloor = 0,
                 bool endAtOffer = false) {
    const Position& p0 = target.path.Pos(0);
    Search s;
    s.m = std::min(maxTurn, kPlanTurnLimit);
    s.r = target.radius;
    // No row within reach, or no entry strictly closer than a radius of 0 or less.
    if (s.m < 0 || s.r <= 0) return best;

    s.ship = ship;
    s.heading = heading;
    s.vx = target.path.vx;
    s.vy = target.path.vy;
    s.reach = kHitReachShare * s.r;
    s.costFloor = costFloor;
    s.costBound = costBound;
    s.best = best;
    s.best.replaced = 0;
    s.endAtOffer = endAtOffer;
    // Keys that act late meet the target that many frames later, so the predictions run that
    // much further.
    s.sumX0 = 8 * p0.x + (2 + delayFrames) * s.vx;
    s.sumY0 = 8 * p0.y + (2 + delayFrames) * s.vy;
    s.range =
        distanceRange(ship, int64_t{s.sumX0} + 2 * s.vx, int64_t{s.sumY0} + 2 * s.vy, s.vx, s.vy);
    // Whether the search ends before an offset depends on `best` alone, which the offsets passed
    // over cannot change.
    searchRun(s, {firstOffsetInReach(s.range, s.reach), kPlanOffsets - 1});
    return s.best;
}

Plan planOf(const Best& best) {
    Plan result;
    result.valid = false;
    if (best.valid) {
        result.turn = best.turn;
        result.waitFrames = best.offset - best.entry - std::abs(best.turn) - 2;
        result.flightFrames = best.entry;
        result.fireFrames = 1;
        result.valid = true;
    }
    return result;
}

}  // namespace

Plan searchShotPlan(const Position& ship, unsigned char heading, const Target& target, int maxTurn,
                    int delayFrames) {
    return planOf(searchBelow(ship, heading, target, maxTurn, delayFrames, kNoCostBound));
}

Plan searchShotPlanBelow(const Position& ship, unsigned char heading, const Target& target,
                         int maxTurn, int delayFrames, int costBound) {
    const Best below = searchBelow(ship, heading, target, maxTurn, delayFrames, costBound);
    // Nothing below the bound: the whole search's plan, if any, costs more.
    if (!below.valid) return Plan{};
    // A candidate at the bound or above can still come first in the whole search's order, and
    // then the whole search's plan costs too much: one that beats the plan found is enough.
    const Best beyond = searchBelow(ship, heading, target, maxTurn, delayFrames, kNoCostBound,
                                    below, costBound, true);
    if (beyond.replaced > 0) return Plan{};
    return planOf(below);
}
