#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "ai/ai.h"
#include "tests/ai/track_scene.h"

namespace {

// One frame's objects, built up call by call.
struct Frame : GameStatus {
    Frame& ship(Position p = kShipStart) {
        shipPresent = true;
        shipX = p.x;
        shipY = p.y;
        return *this;
    }
    Frame& saucer(Position p, int scale) {
        saucerPresent = true;
        saucerX = p.x;
        saucerY = p.y;
        saucerScale = scale;
        return *this;
    }
    Frame& rock(Position p, int type = 1, int scale = 0) {
        rocks[rockCount++] = RockInfo{p.x, p.y, type, scale};
        return *this;
    }
    Frame& shot(Position p) {
        shots[shotCount++] = p;
        return *this;
    }
};

Position offset(Position p, int dx, int dy) {
    return Position{p.x + dx, p.y + dy};
}

// A TrackState for one case of a table; at about 70 KB it lives on the heap.
std::unique_ptr<TrackState> freshTracks() {
    return std::make_unique<TrackState>();
}

// Flies one shot through `path` (one position per frame) with the ship shown at its start
// position in every frame for which shipShown(frame index) holds.
template <class ShipShown>
void flyShot(TrackState& t, const std::vector<Position>& path, ShipShown shipShown) {
    for (size_t i = 0; i < path.size(); ++i) {
        Frame f;
        if (shipShown(i)) f.ship();
        t.update(f.shot(path[i]), 0);
    }
}
void flyShot(TrackState& t, const std::vector<Position>& path) {
    flyShot(t, path, [](size_t) { return true; });
}

// n positions from `from` to `to`, oldest first, evenly spaced up to rounding.
std::vector<Position> line(Position from, Position to, int n) {
    std::vector<Position> path;
    for (int i = 0; i < n; ++i) {
        const int dx = to.x - from.x;
        const int dy = to.y - from.y;
        // Rounded to the nearest: (2 d i + (n-1)) / (2 (n-1)) with d of either sign.
        auto share = [&](int d) {
            const int num = 2 * d * i;
            const int den = 2 * (n - 1);
            return num >= 0 ? (num + n - 1) / den : -((-num + n - 1) / den);
        };
        path.push_back(Position{from.x + share(dx), from.y + share(dy)});
    }
    return path;
}

class Tracking : public testing::Test {
  protected:
    void step(const GameStatus& gs, int lost = 0) { t.update(gs, lost); }
    TrackState t;
};

TEST_F(Tracking, FrameCounterAndShipHistory) {
    step(Frame().ship());
    step(Frame().ship());
    EXPECT_EQ(t.frame, 2);
    EXPECT_TRUE(t.shipPresent);
    EXPECT_EQ(t.ship.histlen, 2);
    step(Frame());
    EXPECT_FALSE(t.shipPresent);
    EXPECT_EQ(t.ship.histlen, 0);
    step(Frame().ship({500, 500}));
    EXPECT_EQ(t.ship.histlen, 1);
    EXPECT_EQ(t.ship.Pos(0), (Position{500, 500}));
    EXPECT_EQ(t.frame, 4);
}

// A rock continues its old track only under 50 units from the track's prediction, measured
// across the playfield's edges.
TEST(RockMatching, DistanceLimitAroundThePrediction) {
    struct Case {
        Position before, last;  // the old track's two entries
        int dx, dy;             // the new rock's offset from the prediction
        bool continues;
    } cases[] = {
        {{496, 500}, {500, 500}, 49, 0, true},   {{496, 500}, {500, 500}, 50, 0, false},
        {{496, 500}, {500, 500}, 0, -49, true},  {{496, 500}, {500, 500}, -50, 0, false},
        {{496, 500}, {500, 500}, 29, 40, true},  {{496, 500}, {500, 500}, 30, 40, false},
        {{1016, 300}, {1020, 300}, 49, 0, true}, {{1016, 300}, {1020, 300}, 50, 0, false},
        {{300, 889}, {300, 893}, 0, 49, true},   {{300, 889}, {300, 893}, 0, 50, false},
        {{10, 140}, {6, 136}, -30, -39, true},   {{10, 140}, {6, 136}, -30, -40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "last (" << c.last.x << "," << c.last.y << ") offset ("
                                        << c.dx << "," << c.dy << ")");
        auto t = freshTracks();
        t->update(Frame().rock(c.before), 0);
        t->update(Frame().rock(c.last), 0);
        Position p = offset(t->rocks[0].path.Predict(1), c.dx, c.dy);
        wrapPos(p);
        t->update(Frame().rock(p), 0);
        ASSERT_EQ(t->rockCount, 1);
        EXPECT_EQ(t->rocks[0].path.histlen, c.continues ? 3 : 1);
        EXPECT_EQ(t->rocks[0].path.Pos(0), p);
    }
}

// Only a rock of the same scale and outline continues a track; a new track takes the radius of
// its own scale, and a scale without a listed radius keeps what the slot held.
TEST(RockMatching, ScaleAndTypeFilter) {
    struct Case {
        int type, scale;
        bool continues;
        int radius;
    } cases[] = {
        {2, 15, true, 15},  {2, 0, false, 31}, {2, 14, false, 7},
        {1, 15, false, 15}, {2, 5, false, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " scale " << c.scale);
        auto t = freshTracks();
        t->update(Frame().rock({300, 400}, 2, 15), 0);
        ASSERT_EQ(t->rocks[0].radius, 15);
        t->update(Frame().rock({300, 400}, c.type, c.scale), 0);
        const RockTarget& r = t->rocks[0];
        EXPECT_EQ(r.path.histlen, c.continues ? 2 : 1);
        EXPECT_EQ(r.radius, c.radius);
        EXPECT_EQ(r.scale, c.scale);
        EXPECT_EQ(r.type, c.type);
    }
}

// The nearest old track wins; of two equally near ones the lower index. Same for shots.
TEST(Matching, NearestOldTrackAndTiesToTheLowerIndex) {
    struct Case {
        Position a, b, now;
        Position expectedPrevious;
    } cases[] = {
        {{100, 300}, {120, 300}, {110, 300}, {100, 300}},
        {{120, 300}, {100, 300}, {110, 300}, {120, 300}},
        {{100, 300}, {108, 300}, {106, 300}, {108, 300}},
        {{110, 290}, {110, 310}, {110, 300}, {110, 290}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "a (" << c.a.x << "," << c.a.y << ") b (" << c.b.x << "," << c.b.y << ")");
        auto t = freshTracks();
        t->update(Frame().rock(c.a).rock(c.b).shot(c.a).shot(c.b), 0);
        t->rocks[0].lastAimFrame = 11;
        t->rocks[1].lastAimFrame = 22;
        t->update(Frame().rock(c.now).shot(c.now), 0);
        ASSERT_EQ(t->rocks[0].path.histlen, 2);
        EXPECT_EQ(t->rocks[0].path.Pos(1), c.expectedPrevious);
        EXPECT_EQ(t->rocks[0].lastAimFrame, c.expectedPrevious == c.a ? 11 : 22);
        ASSERT_EQ(t->shots[0].histlen, 2);
        EXPECT_EQ(t->shots[0].Pos(1), c.expectedPrevious);
    }
}

// Slots follow the new frame's order: tracks whose objects swap places in the list swap slots,
// each found among the old tracks even after its old slot was overwritten.
TEST_F(Tracking, SlotsFollowTheNewFramesOrder) {
    step(Frame().rock({100, 300}).rock({600, 600}).shot({200, 700}).shot({800, 200}));
    t.rocks[0].lastAimFrame = 5;
    step(Frame().rock({602, 600}).rock({101, 300}).shot({808, 200}).shot({208, 700}));
    ASSERT_EQ(t.rockCount, 2);
    ASSERT_EQ(t.rocks[0].path.histlen, 2);
    EXPECT_EQ(t.rocks[0].path.Pos(1), (Position{600, 600}));
    ASSERT_EQ(t.rocks[1].path.histlen, 2);
    EXPECT_EQ(t.rocks[1].path.Pos(1), (Position{100, 300}));
    EXPECT_EQ(t.rocks[1].lastAimFrame, 5);  // each track brings its own
    EXPECT_EQ(t.rocks[0].lastAimFrame, 0);
    ASSERT_EQ(t.shotCount, 2);
    ASSERT_EQ(t.shots[0].histlen, 2);
    EXPECT_EQ(t.shots[0].Pos(1), (Position{800, 200}));
    ASSERT_EQ(t.shots[1].histlen, 2);
    EXPECT_EQ(t.shots[1].Pos(1), (Position{200, 700}));
}

// Old tracks are not taken: two rocks near one old track both continue it, each with its own
// copy of the history.
TEST_F(Tracking, TwoRocksContinueOneOldTrack) {
    step(Frame().rock({200, 300}, 3, 15).rock({600, 600}, 1, 0));
    step(Frame().rock({204, 300}, 3, 15).rock({600, 600}, 1, 0));
    t.rocks[0].lastAimFrame = 42;
    step(Frame().rock({210, 300}, 3, 15).rock({202, 303}, 3, 15));
    ASSERT_EQ(t.rockCount, 2);
    for (int j = 0; j < 2; ++j) {
        SCOPED_TRACE(j);
        const RockTarget& r = t.rocks[j];
        ASSERT_EQ(r.path.histlen, 3);
        EXPECT_EQ(r.path.Pos(1), (Position{204, 300}));
        EXPECT_EQ(r.path.Pos(2), (Position{200, 300}));
        EXPECT_EQ(r.lastAimFrame, 42);
        EXPECT_EQ(r.radius, 15);
        EXPECT_EQ(r.type, 3);
    }
    EXPECT_EQ(t.rocks[0].path.Pos(0), (Position{210, 300}));
    EXPECT_EQ(t.rocks[1].path.Pos(0), (Position{202, 303}));
    EXPECT_EQ(t.rocks[0].path.vx, 8 * 10 / 3);
    EXPECT_EQ(t.rocks[1].path.vx, 8 * 2 / 3);
}

// A new track keeps the lastAimFrame of whatever the slot held last, even a slot that was out of
// use; a continued track brings its own. After a frame without rocks every rock starts anew.
TEST_F(Tracking, LastAimFrameFollowsSlotForNewTracks) {
    step(Frame().rock({100, 300}, 1, 0).rock({400, 300}, 2, 15).rock({700, 300}, 3, 14));
    t.rocks[0].lastAimFrame = 70;
    t.rocks[1].lastAimFrame = 80;
    t.rocks[2].lastAimFrame = 90;

    step(Frame().rock({900, 800}, 4, 0).rock({100, 300}, 1, 0));
    ASSERT_EQ(t.rockCount, 2);
    EXPECT_EQ(t.rocks[0].path.histlen, 1);
    EXPECT_EQ(t.rocks[0].lastAimFrame, 70);  // new: the slot's previous occupant's
    EXPECT_EQ(t.rocks[1].path.histlen, 2);
    EXPECT_EQ(t.rocks[1].lastAimFrame, 70);  // continued: the track's own

    step(Frame());
    EXPECT_EQ(t.rockCount, 0);

    step(Frame().rock({100, 300}, 1, 0).rock({400, 300}, 2, 15).rock({700, 300}, 3, 14));
    ASSERT_EQ(t.rockCount, 3);
    const int expectedAim[] = {70, 70, 90};
    const int expectedRadius[] = {31, 15, 7};
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(t.rocks[j].path.histlen, 1);
        EXPECT_EQ(t.rocks[j].lastAimFrame, expectedAim[j]);
        EXPECT_EQ(t.rocks[j].radius, expectedRadius[j]);
    }
}

// With two frames lost, the counter moves by 3, tracks are matched against predictions 3 frames
// ahead, and every continued history gets two predicted entries before the new position.
TEST(LostFrames, PredictThreeFramesAheadAndFillTheGap) {
    auto run = [](int lost) {
        auto t = freshTracks();
        t->update(Frame().ship().saucer({600, 400}, 15).rock({100, 300}).shot({200, 700}), 0);
        t->update(Frame().ship().saucer({610, 400}, 15).rock({104, 300}).shot({208, 700}), 0);
        // Predict(3) of the rock is 110; 156 is 46 units from it but 50 from Predict(1). The
        // shot's Predict(3) is 220, its Predict(1) 212.
        t->update(Frame().ship().saucer({640, 400}, 15).rock({156, 300}).shot({266, 700}), lost);
        return t;
    };
    auto t = run(2);
    EXPECT_EQ(t->frame, 5);
    EXPECT_EQ(t->ship.histlen, 5);
    EXPECT_EQ(t->saucer.path.histlen, 5);
    const PositionHist& rock = t->rocks[0].path;
    ASSERT_EQ(rock.histlen, 5);
    EXPECT_EQ(rock.Pos(0), (Position{156, 300}));
    EXPECT_EQ(rock.Pos(1), (Position{108, 300}));  // second prediction, velocity 16 after 106
    EXPECT_EQ(rock.Pos(2), (Position{106, 300}));  // first prediction, velocity 16
    EXPECT_EQ(rock.Pos(3), (Position{104, 300}));
    ASSERT_EQ(t->shots[0].histlen, 5);
    EXPECT_EQ(t->shots[0].Pos(3), (Position{208, 700}));
    // The two predicted entries are marked, in every history, through the scratch copies.
    const std::vector<bool> seenPattern = {true, false, false, true, true};
    const PositionHist* histories[] = {&t->ship, &t->saucer.path, &rock, &t->shots[0]};
    for (const PositionHist* h : histories) {
        std::vector<bool> seen;
        for (int i = 0; i < h->histlen; ++i) seen.push_back(h->Seen(i));
        EXPECT_EQ(seen, seenPattern);
        EXPECT_EQ(h->SeenCount(), 3);
    }
    // The next frame shows a new shot first: the old track moves to slot 1 with its marks.
    t->update(Frame().ship().rock({158, 300}).shot({900, 200}).shot({277, 700}), 0);
    ASSERT_EQ(t->shots[0].histlen, 1);
    ASSERT_EQ(t->shots[1].histlen, 6);
    std::vector<bool> moved;
    for (int i = 0; i < 6; ++i) moved.push_back(t->shots[1].Seen(i));
    EXPECT_EQ(moved, (std::vector<bool>{true, true, false, false, true, true}));
    EXPECT_EQ(t->rocks[0].path.SeenCount(), 4);
    EXPECT_EQ(t->saucer.path.SeenCount(), 0);  // no saucer: cleared

    auto noLoss = run(0);
    EXPECT_EQ(noLoss->frame, 3);
    EXPECT_EQ(noLoss->rocks[0].path.histlen, 1);  // 50 units from Predict(1): a new track
    EXPECT_EQ(noLoss->shots[0].histlen, 1);
}

// The association as a plain scan: every old track in index order, its prediction, the whole
// wrapped distance, and the limit.
int scanRocks(const std::vector<RockTarget>& old, const RockInfo& r, int lost) {
    int best = 1000000;
    int result = -1;
    for (size_t i = 0; i < old.size(); ++i) {
        if (old[i].scale != r.scale || old[i].type != r.type) continue;
        const Position p = old[i].path.Predict(lost + 1);
        const int d = torusDist2(p.x - r.x, p.y - r.y);
        if (d < best && d < kRockMatchSqUnits) {
            best = d;
            result = static_cast<int>(i);
        }
    }
    return result;
}
int scanShots(const std::vector<AIShot>& old, const Position& s, int lost) {
    int best = 1000000;
    int result = -1;
    for (size_t i = 0; i < old.size(); ++i) {
        const Position p = old[i].Predict(lost + 1);
        const int d = torusDist2(p.x - s.x, p.y - s.y);
        const int limit = old[i].histlen >= kShotSettledEntries ? kSettledShotMatchSqUnits
                                                                : kYoungShotMatchSqUnits;
        if (d < best && d < limit) {
            best = d;
            result = static_cast<int>(i);
        }
    }
    return result;
}

// The association's quick tests (tracks by kind, x by one mask, y only after x, predictions
// made once a frame) against the plain scan on seeded random frames: objects beside and on
// every old track's prediction, at the edges and across them, exact ties, kinds outside the
// decoder's ranges, positions outside them, and predictions far off after long losses.
TEST(MatchingDifferential, SameTracksAsThePlainScan) {
    std::mt19937 rng(0xA55Eu);
    const auto draw = [&](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
    long matched = 0;
    long slowPath = 0;
    for (int frame = 0; frame < 3000; ++frame) {
        SCOPED_TRACE(frame);
        const int lost = draw(0, 9) == 0 ? draw(1, 255) : draw(0, 1);
        const bool oddKinds = draw(0, 19) == 0;
        const auto scale = [&] {
            return oddKinds && draw(0, 3) == 0 ? draw(-2, 17) : kRockRadii[draw(0, 2)].scale;
        };
        std::vector<RockTarget> rocks(static_cast<size_t>(draw(0, GameStatus::kMaxRocks)));
        std::vector<AIShot> shots(static_cast<size_t>(draw(0, GameStatus::kMaxShots)));
        // An old track: a straight walk with lost frames now and then, sometimes fast.
        const auto walk = [&](PositionHist& h) {
            const int fast = draw(0, 7) == 0 ? 40 : 6;
            const int vx = draw(-fast, fast);
            const int vy = draw(-fast, fast);
            Position p{draw(0, 1023), draw(128, 895)};
            for (int n = draw(1, kHistCapacity + 5); n > 0; --n) {
                const int skipped = draw(0, 15) == 0 ? draw(1, 3) : 0;
                p = Position{p.x + vx * (skipped + 1), p.y + vy * (skipped + 1)};
                wrapPos(p);
                h.Push(p, skipped, kHistCapacity);
            }
        };
        for (RockTarget& r : rocks) {
            walk(r.path);
            r.scale = static_cast<int8_t>(scale());
            r.type = static_cast<int8_t>(oddKinds && draw(0, 3) == 0 ? draw(-1, 6) : draw(1, 4));
        }
        for (AIShot& s : shots) walk(s);
        // Exact ties: a track copied into a later slot.
        if (rocks.size() > 1 && draw(0, 1) == 0)
            rocks[static_cast<size_t>(draw(1, static_cast<int>(rocks.size()) - 1))] = rocks[0];
        if (shots.size() > 1 && draw(0, 1) == 0) shots.back() = shots.front();

        // A new object: near some old track's prediction (wrapped, or now and then not), or
        // anywhere, or outside the decoder's range.
        const auto near = [&](const PositionHist* h) {
            Position p{draw(0, 1023), draw(0, 1023)};
            const int how = draw(0, 19);
            if (h != nullptr && how < 16) {
                const Position q = h->Predict(lost + 1);
                const int reach = how < 8 ? 12 : 60;
                p = Position{q.x + draw(-reach, reach), q.y + draw(-reach, reach)};
                if (how != 15) wrapPos(p);
            } else if (how == 19) {
                p = Position{draw(-3000, 3000), draw(-3000, 3000)};
            }
            return p;
        };
        const int rockCount = draw(0, GameStatus::kMaxRocks);
        std::vector<RockInfo> now(static_cast<size_t>(rockCount));
        for (RockInfo& r : now) {
            const RockTarget* from =
                rocks.empty()
                    ? nullptr
                    : &rocks[static_cast<size_t>(draw(0, static_cast<int>(rocks.size()) - 1))];
            const Position p = near(from != nullptr ? &from->path : nullptr);
            r = RockInfo{p.x, p.y, from != nullptr && draw(0, 4) != 0 ? from->type : draw(1, 4),
                         from != nullptr && draw(0, 4) != 0 ? from->scale : scale()};
            slowPath += r.x < 0 || r.x > 1023;
        }
        std::vector<int> got(now.size());
        TrackState::matchRocks(rocks.data(), static_cast<int>(rocks.size()), now.data(), rockCount,
                               lost, got.data());
        for (size_t j = 0; j < now.size(); ++j) {
            const int expected = scanRocks(rocks, now[j], lost);
            ASSERT_EQ(got[j], expected) << "rock " << j;
            ASSERT_EQ(
                TrackState::matchRock(rocks.data(), static_cast<int>(rocks.size()), now[j], lost),
                expected);
            matched += expected >= 0;
        }

        const int shotCount = draw(0, GameStatus::kMaxShots);
        std::vector<Position> shotsNow(static_cast<size_t>(shotCount));
        for (Position& p : shotsNow)
            p = near(
                shots.empty()
                    ? nullptr
                    : &shots[static_cast<size_t>(draw(0, static_cast<int>(shots.size()) - 1))]);
        std::vector<int> gotShots(shotsNow.size());
        TrackState::matchShots(shots.data(), static_cast<int>(shots.size()), shotsNow.data(),
                               shotCount, lost, gotShots.data());
        for (size_t j = 0; j < shotsNow.size(); ++j) {
            const int expected = scanShots(shots, shotsNow[j], lost);
            ASSERT_EQ(gotShots[j], expected) << "shot " << j;
            ASSERT_EQ(TrackState::matchShot(shots.data(), static_cast<int>(shots.size()),
                                            shotsNow[j], lost),
                      expected);
            matched += expected >= 0;
        }
    }
    EXPECT_GT(matched, 20000);  // the cases are not all misses
    EXPECT_GT(slowPath, 1000);
}

// A shot track of 10 or more entries is continued only within 10 units of its prediction; a
// younger one within 50.
TEST(ShotMatching, LimitDependsOnTrackAge) {
    struct Case {
        int entries, off;
        bool continues;
    } cases[] = {
        {1, 49, true},   {9, 49, true}, {9, 50, false},  {9, 10, true},    {10, 9, true},
        {10, 10, false}, {40, 9, true}, {40, 10, false}, {10, -10, false}, {10, -9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entries << " entries, offset " << c.off);
        auto t = freshTracks();
        for (int i = 0; i < c.entries; ++i) t->update(Frame().shot({100 + 8 * i, 700}), 0);
        ASSERT_EQ(t->shots[0].histlen, c.entries);
        const Position p = offset(t->shots[0].Predict(1), 0, c.off);
        t->update(Frame().shot(p), 0);
        EXPECT_EQ(t->shots[0].histlen, c.continues ? c.entries + 1 : 1);
    }
}

// Classification of a shot track that already holds 10 entries, with the ship at (524, 524): the
// track's straight path followed backward must have passed under 40 units from the ship less
// than 80 frames ago. Each track runs from `oldest` to `newest` in 10 frames, so its velocity is
// 8 (newest - oldest) / 10 eighths per frame.
TEST(ShotClassification, ClosestApproachBehindTheShot) {
    struct Case {
        const char* what;
        Position oldest, newest;
        int32_t state;
    } cases[] = {
        // v (64, 0): t = (524 - 764) / 8 = -30, closest point (524, 563).
        {"39 units 30 frames back", {684, 563}, {764, 563}, AIShot::kOwn},
        {"40 units 30 frames back", {684, 564}, {764, 564}, AIShot::kForeign},
        // v (32, 0): t = (524 - x) / 4.
        {"exactly 80 frames back", {804, 563}, {844, 563}, AIShot::kForeign},
        {"79 frames back", {800, 563}, {840, 563}, AIShot::kOwn},
        {"ahead: flying toward the ship", {220, 563}, {300, 563}, AIShot::kForeign},
        {"abreast: t = 0", {444, 563}, {524, 563}, AIShot::kForeign},
        {"standing still", {700, 530}, {700, 530}, AIShot::kForeign},
        // v (32, -1): t = -31.94, closest point (525.25, 563.99) truncates to (525, 563), 1522;
        // rounded it would be (525, 564), 1601, and unrounded 1600.94.
        {"closest point truncated", {613, 562}, {653, 560}, AIShot::kOwn},
        // Flying away up and left: v (-64, -64), t = -20.75, closest point (524, 524).
        {"diagonal from the ship", {438, 438}, {358, 358}, AIShot::kOwn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = freshTracks();
        flyShot(*t, line(c.oldest, c.newest, 10));
        AIShot& shot = t->shots[0];
        ASSERT_EQ(shot.histlen, 10);
        EXPECT_EQ(shot.state, AIShot::kUnclassified);
        const Position next = shot.Predict(1);
        flyShot(*t, {next});
        ASSERT_EQ(shot.histlen, 11);
        EXPECT_EQ(shot.state, c.state);
        EXPECT_EQ(shot.fireFrame == -1, c.state != AIShot::kOwn);
    }
}

// Whether the ship is on screen is looked at only in the frame of classification (frame index 10,
// when the old track holds 10 entries); a shot classified without the ship stays of other origin
// for life.
TEST(ShotClassification, ShipAbsentAtClassification) {
    const std::vector<Position> path = line({540, 524}, {740, 524}, 26);
    struct Case {
        const char* what;
        int firstMissing, lastMissing;  // frame indexes without the ship
        int32_t state;
    } cases[] = {
        {"ship throughout", -1, -1, AIShot::kOwn},
        {"ship missing only in frame 10", 10, 10, AIShot::kForeign},
        {"ship shown from frame 10 on", 0, 9, AIShot::kOwn},
        {"ship gone from frame 10 on", 10, 25, AIShot::kForeign},
        {"ship missing in frame 11", 11, 11, AIShot::kOwn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = freshTracks();
        flyShot(*t, path, [&](size_t i) {
            const int n = static_cast<int>(i);
            return n < c.firstMissing || n > c.lastMissing;
        });
        ASSERT_EQ(t->shots[0].histlen, 26);
        EXPECT_EQ(t->shots[0].state, c.state);
        EXPECT_EQ(t->shots[0].fireFrame == -1, c.state == AIShot::kForeign);
    }
}

// The saucer track continues whatever saucer the frame shows; one frame without it restarts the
// history, while radius and lastAimFrame stay until it reappears.
TEST_F(Tracking, SaucerMissingOneFrame) {
    step(Frame().saucer({100, 200}, 15));
    step(Frame().saucer({110, 200}, 15));
    EXPECT_EQ(t.saucer.radius, 12);
    EXPECT_EQ(t.saucer.path.vx, 40);
    t.saucer.lastAimFrame = 33;
    step(Frame().saucer({800, 700}, 15));  // never matched, however far it jumped
    EXPECT_EQ(t.saucer.path.histlen, 3);

    step(Frame());
    EXPECT_FALSE(t.saucerPresent);
    EXPECT_EQ(t.saucer.path.histlen, 0);
    EXPECT_EQ(t.saucer.path.vx, 0);
    EXPECT_EQ(t.saucer.radius, 12);
    EXPECT_EQ(t.saucer.lastAimFrame, 33);

    step(Frame().saucer({300, 300}, 14));
    EXPECT_TRUE(t.saucerPresent);
    EXPECT_EQ(t.saucer.path.histlen, 1);
    EXPECT_EQ(t.saucer.path.vx, 0);
    EXPECT_EQ(t.saucer.radius, 8);
    EXPECT_EQ(t.saucer.lastAimFrame, 33);

    for (int i = 1; i <= 12; ++i) step(Frame().saucer({300 + 2 * i, 300}, 0));
    EXPECT_EQ(t.saucer.path.histlen, 10);
    EXPECT_EQ(t.saucer.radius, 8);
}

// A shot flying 16 units a frame straight away from the ship: its flight-time estimate grows by
// two entries a frame, so every renewed estimate differs from the one before. It is renewed while
// the track holds 11 to 24 entries and frozen from the 25th.
//
// Worked out for this fixture: in frame n the shot is 20 + 16 (n - 1) units, 160 + 128 (n - 1)
// eighths, from the ship, which gives a flight time of (1 + 128 (n - 1)) / 64 + 0.75 =
// 2 (n - 1) + 0.765625 entries; truncated, the age is 2 (n - 1) and the fire frame n - 2 (n - 1) =
// 2 - n. Rounding in place of truncation would give 1 - n.
TEST_F(Tracking, FireFrameRenewedUpTo24EntriesThenFrozen) {
    // Fire frame after frame n, for n = 11 to 24; from frame 25 on the last one stays.
    constexpr int kExpected[] = {-9,  -10, -11, -12, -13, -14, -15,
                                 -16, -17, -18, -19, -20, -21, -22};
    for (int n = 1; n <= 28; ++n) {
        SCOPED_TRACE(testing::Message() << n << " entries");
        step(Frame().ship().shot({544 + 16 * (n - 1), 524}));
        const AIShot& shot = t.shots[0];
        ASSERT_EQ(shot.histlen, n);
        ASSERT_EQ(t.frame, n);
        if (n <= 10) {
            EXPECT_EQ(shot.state, AIShot::kUnclassified);
            EXPECT_EQ(shot.fireFrame, -1);
            continue;
        }
        ASSERT_EQ(shot.state, AIShot::kOwn);
        EXPECT_EQ(shot.fireFrame, kExpected[std::min(n, 24) - 11]);
    }
}

// The estimate needs the ship on screen and a shot that moves away from it.
TEST_F(Tracking, FireFrameNeedsShipAndShotMovingAway) {
    for (int n = 1; n <= 12; ++n) step(Frame().ship().shot({544 + 16 * (n - 1), 524}));
    ASSERT_EQ(t.shots[0].state, AIShot::kOwn);
    const int estimate = t.shots[0].fireFrame;
    ASSERT_NE(estimate, -1);

    step(Frame().ship({900, 524}).shot({544 + 16 * 12, 524}));  // the shot heads for the ship
    EXPECT_EQ(t.shots[0].fireFrame, estimate);
    step(Frame().shot({544 + 16 * 13, 524}));  // no ship
    EXPECT_EQ(t.shots[0].fireFrame, estimate);
    step(Frame().ship().shot({544 + 16 * 14, 524}));
    EXPECT_NE(t.shots[0].fireFrame, estimate);
    EXPECT_EQ(t.shots[0].histlen, 15);
}

// Rocks drifting across every edge of the playfield, and own shots, one after the other, along
// every shot table row with a flight. Each is fired in a step of frame counter F and shown from
// frame F + 2 on, entry by entry; its slot held the shot before, so nothing may carry over.
//
// The estimate is the frame counter less the shot's age, so it lands on the frame in which the
// shot was first shown: the firing step's stamp (its frame + 2). shotFlightTime fits 159 + 64 k
// eighths to entry k and adds 0.75 before truncating, so the age of entry k comes out k, or k + 1
// where a row's shot flies faster than 64 eighths a frame and has drifted ahead of the fit (rows
// 57, 135, 216 and 232 by entry 21). "Close" is therefore: the stamp, or one less.
TEST(TrackingScene, RocksAcrossEdgesAndOwnShotsOnEveryRow) {
    scene::Scene sc;
    sc.rocks = {
        {1010 * 8, 300 * 8, 12, 0, 1, 0},    // leaves right
        {20 * 8, 500 * 8, -9, 3, 2, 0},      // leaves left
        {600 * 8, 880 * 8, 5, 10, 3, 0},     // leaves bottom
        {200 * 8, 140 * 8, -4, -11, 4, 0},   // leaves top
        {5 * 8, 134 * 8, -16, -16, 1, 15},   // leaves through the corner
        {1000 * 8, 700 * 8, 14, -6, 2, 15},  // leaves right
        {800 * 8, 600 * 8, 0, 0, 3, 15},     // still
        {150 * 8, 890 * 8, 7, 15, 1, 14},    // leaves bottom
        {300 * 8, 300 * 8, 7, 15, 1, 14},    // parallel to the one above, same outline and size
    };
    // Three frames without a shot between two shots.
    int next = 5;
    for (int row = 0; row < kShotRows; ++row) {
        const int len = scene::flightLength(row);
        if (len == 0) continue;
        sc.shots.push_back({row, next});
        next += len + 3;
    }
    ASSERT_EQ(sc.shots.size(), static_cast<size_t>(kShotRows - 21));
    const int lastFrame = next;

    auto t = std::make_unique<TrackState>();
    GameStatus gs;
    size_t n = 0;  // the shot on screen or next to come
    int frozen = -1;
    for (int f = 1; f <= lastFrame; ++f) {
        sc.render(f, gs);
        t->update(gs, 0);
        ASSERT_EQ(t->frame, f);
        ASSERT_EQ(t->rockCount, static_cast<int>(sc.rocks.size()));
        for (int i = 0; i < t->rockCount; ++i)
            ASSERT_EQ(t->rocks[i].path.histlen, std::min(f, kHistCapacity)) << "rock " << i;
        while (n < sc.shots.size() &&
               f >= sc.shots[n].shownFrame + scene::flightLength(sc.shots[n].row))
            ++n;
        const int k = n < sc.shots.size() ? f - sc.shots[n].shownFrame : -1;
        if (k < 0) {
            ASSERT_EQ(t->shotCount, 0) << "frame " << f;
            continue;
        }
        SCOPED_TRACE(testing::Message() << "row " << sc.shots[n].row << " entry " << k);
        ASSERT_EQ(t->shotCount, 1);
        const AIShot& shot = t->shots[0];
        ASSERT_EQ(shot.histlen, k + 1);  // one unbroken track, also across the edges
        const int stamp = sc.shots[n].shownFrame;
        if (k < 10) {
            ASSERT_EQ(shot.state, AIShot::kUnclassified);
            ASSERT_EQ(shot.fireFrame, -1);
        } else if (k < 24) {
            ASSERT_EQ(shot.state, AIShot::kOwn);
            ASSERT_GE(shot.fireFrame, stamp - 1);
            ASSERT_LE(shot.fireFrame, stamp);
            frozen = shot.fireFrame;
        } else {
            ASSERT_EQ(shot.state, AIShot::kOwn);
            ASSERT_EQ(shot.fireFrame, frozen);
        }
    }

    // Every rock kept its one track all the way; its history is its path, unwrapped.
    ASSERT_EQ(t->rockCount, static_cast<int>(sc.rocks.size()));
    for (size_t i = 0; i < sc.rocks.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "rock " << i);
        const PositionHist& h = t->rocks[i].path;
        ASSERT_EQ(h.histlen, kHistCapacity);
        const Position now = scene::Scene::unwrappedAt(sc.rocks[i], lastFrame);
        EXPECT_EQ(h.Pos(0), scene::Scene::onField(now));
        for (int e = 1; e < h.histlen; ++e) {
            const Position then = scene::Scene::unwrappedAt(sc.rocks[i], lastFrame - e);
            ASSERT_EQ(h.Pos(e).x - h.Pos(0).x, then.x - now.x) << "entry " << e;
            ASSERT_EQ(h.Pos(e).y - h.Pos(0).y, then.y - now.y) << "entry " << e;
        }
    }
}

}  // namespace
