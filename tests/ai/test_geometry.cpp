#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

#include "ai/ai.h"

namespace {

PositionHist historyOf(std::initializer_list<Position> oldestFirst) {
    PositionHist h;
    for (const Position& p : oldestFirst) h.Push(p, 0, kHistCapacity);
    return h;
}

TEST(PositionHist, StartsEmptyAndPushingIntoEmptySkipsNoPredictions) {
    PositionHist h;
    EXPECT_EQ(h.histlen, 0);
    h.Push({100, 300}, 3, kHistCapacity);
    EXPECT_EQ(h.histlen, 1);
    EXPECT_EQ(h.vx, 0);
    EXPECT_EQ(h.vy, 0);
}

TEST(PositionHist, VelocityDividesByEntryCount) {
    PositionHist h = historyOf({{10, 500}, {12, 500}});
    EXPECT_EQ(h.vx, 8);
    EXPECT_EQ(h.vy, 0);
    // 75 entries one unit apart: 8 * 74 / 75 = 7.
    PositionHist full;
    for (int i = 0; i < kHistCapacity; ++i) full.Push({100 + i, 300}, 0, kHistCapacity);
    EXPECT_EQ(full.vx, 7);
}

TEST(PositionHist, SkippedFramesInsertPredictionsWithRecomputedVelocity) {
    PositionHist h = historyOf({{98, 300}, {100, 300}});
    h.vx = 16;  // as the Push edge case states it: newest (100, 300) moving 2 units a frame
    h.Push({110, 300}, 2, kHistCapacity);
    ASSERT_EQ(h.histlen, 5);
    EXPECT_EQ(h.Pos(0), (Position{110, 300}));
    EXPECT_EQ(h.Pos(2), (Position{102, 300}));
    // After (102, 300) the velocity is 8 * (102 - 98) / 3 = 10, so the second prediction is +1.
    EXPECT_EQ(h.Pos(1), (Position{103, 300}));
    EXPECT_EQ(h.Pos(3), (Position{100, 300}));
}

TEST(PositionHist, FullHistoryDropsOldest) {
    PositionHist h;
    for (int i = 0; i < 10; ++i) h.Push({i, 300}, 0, 10);
    EXPECT_EQ(h.histlen, 10);
    h.Push({10, 300}, 0, 10);
    EXPECT_EQ(h.histlen, 10);
    EXPECT_EQ(h.Pos(9), (Position{1, 300}));
}

TEST(PositionHist, UnwrapShiftsOlderEntries) {
    struct Case {
        Position older, newer, olderAfter;
    } cases[] = {
        {{3, 500}, {1020, 500}, {1027, 500}},   // left edge crossed leftward
        {{1020, 500}, {3, 500}, {-4, 500}},     // right edge crossed rightward
        {{500, 890}, {500, 130}, {500, 122}},   // bottom edge
        {{500, 500}, {500, 200}, {500, -268}},  // a jump of 300 counts as a wrap
        {{100, 500}, {612, 500}, {100, 500}},   // exactly 512: no wrap
        {{500, 500}, {500, 244}, {500, 500}},   // exactly 256: no wrap
        {{3, 890}, {1020, 130}, {1027, 122}},   // both axes at once
    };
    for (const Case& c : cases) {
        PositionHist h = historyOf({c.older, c.newer});
        EXPECT_EQ(h.Pos(0), c.newer);
        EXPECT_EQ(h.Pos(1), c.olderAfter) << c.older.x << "," << c.older.y;
    }
    PositionHist h = historyOf({{3, 500}, {1020, 500}});
    EXPECT_LT(h.vx, 0);
}

// A run of predicted entries can leave the newest real position many periods away from the one
// before. One period's shift would leave the path broken there, and every later run would
// multiply the velocity until the arithmetic overflows; whole periods keep it continuous.
TEST(PositionHist, JumpsOfMoreThanAPeriodUnwrapByWholePeriods) {
    struct Case {
        Position older, newer, olderAfter;
    } cases[] = {
        {{5000, 500}, {40, 500}, {-120, 500}},   // five periods back in x
        {{1560, 500}, {24, 500}, {536, 500}},    // 1536: one period, as within a period
        {{500, 1800}, {500, 200}, {500, 264}},   // two periods in y
        {{500, 1400}, {500, 200}, {500, 632}},   // 1200: one shift leaves 432, enough
        {{-3000, -2000}, {10, 130}, {72, 304}},  // both axes, from below
    };
    for (const Case& c : cases) {
        PositionHist h = historyOf({c.older, c.newer});
        EXPECT_EQ(h.Pos(0), c.newer);
        EXPECT_EQ(h.Pos(1), c.olderAfter) << c.older.x << "," << c.older.y;
    }
}

TEST(PositionHist, RunsOfPredictionsKeepVelocityAndPathBounded) {
    // A saucer history (limit 10) that is never matched: half the field in one frame, then 255
    // unseen frames before each of the next positions.
    PositionHist h = historyOf({{0, 600}, {511, 600}});
    for (Position p : {Position{1000, 600}, Position{10, 130}, Position{500, 890},
                       Position{500, 600}, Position{0, 600}, Position{1023, 128}}) {
        h.Push(p, 255, kSaucerHistLen);
        EXPECT_EQ(h.Pos(0), p);
        EXPECT_LT(std::abs(h.vx), 8 * kUnwrappedJumpUnits);
        EXPECT_LT(std::abs(h.vy), 8 * kUnwrappedJumpUnits);
        for (int i = 1; i < h.histlen; ++i) {
            EXPECT_LE(std::abs(h.Pos(i - 1).x - h.Pos(i).x), kUnwrappedJumpUnits) << i;
            EXPECT_LE(std::abs(h.Pos(i - 1).y - h.Pos(i).y), kUnwrappedJumpUnits) << i;
        }
    }
}

TEST(PositionHist, PredictTruncatesTowardZero) {
    PositionHist h = historyOf({{100, 100}});
    h.vx = -9;
    h.vy = 9;
    EXPECT_EQ(h.Predict(1), (Position{99, 101}));
    h.vx = -4;
    EXPECT_EQ(h.Predict(1).x, 100);
    EXPECT_EQ(h.Predict(2).x, 99);
}

TEST(PositionHist, ClearAndCopy) {
    PositionHist h = historyOf({{10, 500}, {12, 500}});
    PositionHist copy = h;
    h.Clear();
    EXPECT_EQ(h.histlen, 0);
    EXPECT_EQ(h.vx, 0);
    EXPECT_EQ(copy.histlen, 2);
    EXPECT_EQ(copy.vx, 8);
}

// Which entries were seen and which were predicted for lost frames, against a list of flags kept
// beside the pushes: through growth, the length limits of 10 and 75 (the oldest flag leaves with
// the oldest entry), jumps across the edges (unwrapping moves no flag), copies and Clear.
TEST(PositionHist, SeenFlagsStayWithTheirEntries) {
    std::mt19937 rng(0x5EE7u);
    for (const int maxlen : {kSaucerHistLen, kHistCapacity}) {
        SCOPED_TRACE(testing::Message() << "limit " << maxlen);
        PositionHist h;
        std::vector<bool> seen;  // newest first
        Position p{1000, 880};
        for (int push = 0; push < 400; ++push) {
            if (push == 250) {
                h.Clear();
                seen.clear();
                EXPECT_EQ(h.SeenCount(), 0);
            }
            const int skipped = rng() % 3 == 0 ? static_cast<int>(rng() % 4) : 0;
            // 9 units a frame toward the lower right corner: the path crosses both edges.
            p.x = (p.x + 9 * (skipped + 1)) % kFieldXUnits;
            p.y = kFieldYMinUnits + (p.y - kFieldYMinUnits + 9 * (skipped + 1)) % kFieldYUnits;
            if (!seen.empty()) seen.insert(seen.begin(), static_cast<size_t>(skipped), false);
            seen.insert(seen.begin(), true);
            if (static_cast<int>(seen.size()) > maxlen) seen.resize(static_cast<size_t>(maxlen));
            h.Push(p, skipped, maxlen);

            const PositionHist copy = h;
            ASSERT_EQ(h.histlen, static_cast<int>(seen.size())) << "push " << push;
            int count = 0;
            for (int i = 0; i < h.histlen; ++i) {
                ASSERT_EQ(h.Seen(i), seen[static_cast<size_t>(i)])
                    << "push " << push << " entry " << i;
                ASSERT_EQ(copy.Seen(i), seen[static_cast<size_t>(i)]);
                count += seen[static_cast<size_t>(i)];
            }
            ASSERT_EQ(h.SeenCount(), count) << "push " << push;
        }
    }
}

// The history kept the straightforward way, every entry moved one place on each push, as the
// reference for the ring's entries, flags and velocity.
struct ShiftedHist {
    std::vector<Position> entries;  // newest first
    std::vector<bool> predicted;
    int vx = 0;
    int vy = 0;

    void push(const Position& p, int skipped, int maxlen) {
        if (!entries.empty()) {
            for (int s = 0; s < skipped; ++s) {
                const Position& last = entries.front();
                push(Position{last.x + (vx * 1) / 8, last.y + (vy * 1) / 8}, 0, maxlen);
                predicted.front() = true;
            }
        }
        if (static_cast<int>(entries.size()) == maxlen) {
            entries.pop_back();
            predicted.pop_back();
        }
        entries.insert(entries.begin(), p);
        predicted.insert(predicted.begin(), false);
        if (entries.size() == 1) return;
        const auto periods = [](int d, int threshold, int period) {
            const int size = std::abs(d);
            if (size <= threshold) return 0;
            const int n = std::max(1, (size - kUnwrappedJumpUnits + period - 1) / period);
            return d > 0 ? n : -n;
        };
        const int shiftX = periods(p.x - entries[1].x, kUnwrapXUnits, kFieldXUnits) * kFieldXUnits;
        const int shiftY = periods(p.y - entries[1].y, kUnwrapYUnits, kFieldYUnits) * kFieldYUnits;
        for (size_t i = 1; i < entries.size(); ++i) {
            entries[i].x += shiftX;
            entries[i].y += shiftY;
        }
        const int n = static_cast<int>(entries.size());
        vx = (8 * (entries.front().x - entries.back().x)) / n;
        vy = (8 * (entries.front().y - entries.back().y)) / n;
    }
};

// The ring against the shifted history on seeded random walks: every entry, flag and velocity
// after each push, through both length limits, the ring's wrap, lost frames, jumps across the
// edges and far off the playfield, copies and Clear at any point.
TEST(PositionHist, RingHoldsWhatShiftingWouldHold) {
    std::mt19937 rng(0x417Bu);
    const auto draw = [&](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
    long wrappedRing = 0;
    for (int walk = 0; walk < 300; ++walk) {
        const int maxlen = walk % 3 == 0 ? kSaucerHistLen : draw(1, kHistCapacity);
        PositionHist h;
        ShiftedHist ref;
        Position p{draw(0, 1023), draw(128, 895)};
        const int vx = draw(-40, 40);
        const int vy = draw(-40, 40);
        for (int push = 0; push < 200; ++push) {
            if (draw(0, 99) == 0) {
                h.Clear();
                ref = ShiftedHist{};
            }
            const int skipped = draw(0, 3) == 0 ? draw(0, 5) : 0;
            p = draw(0, 30) == 0 ? Position{draw(-3000, 3000), draw(-3000, 3000)}
                                 : Position{p.x + vx * (skipped + 1), p.y + vy * (skipped + 1)};
            wrapPos(p);
            h.Push(p, skipped, maxlen);
            ref.push(p, skipped, maxlen);
            if (draw(0, 9) == 0) h = PositionHist(h);
            ASSERT_EQ(h.histlen, static_cast<int>(ref.entries.size()));
            ASSERT_EQ(h.vx, ref.vx);
            ASSERT_EQ(h.vy, ref.vy);
            int seen = 0;
            for (int i = 0; i < h.histlen; ++i) {
                ASSERT_EQ(h.Pos(i), ref.entries[static_cast<size_t>(i)]) << walk << " " << i;
                ASSERT_EQ(h.Seen(i), !ref.predicted[static_cast<size_t>(i)]) << walk << " " << i;
                seen += !ref.predicted[static_cast<size_t>(i)];
            }
            ASSERT_EQ(h.SeenCount(), seen);
            wrappedRing += h.histlen > 1 && h.slot(h.histlen - 1) < h.slot(0);
        }
    }
    EXPECT_GT(wrappedRing, 1000);  // histories whose entries run across the ring's end
}

TEST(PositionHistDeath, PosBeyondLengthAsserts) {
    PositionHist h;
    EXPECT_DEATH(h.Pos(0), "idx<histlen");
    EXPECT_DEATH(h.Predict(1), "idx<histlen");
}

TEST(Playfield, WrapPos) {
    struct Case {
        Position in, out;
    } cases[] = {
        {{-1, 500}, {1023, 500}},   {{1024, 500}, {0, 500}},    {{500, 127}, {500, 895}},
        {{500, 896}, {500, 128}},   {{-1100, 500}, {-76, 500}}, {{0, 128}, {0, 128}},
        {{1023, 895}, {1023, 895}},
    };
    for (Case c : cases) {
        Position p = c.in;
        wrapPos(p);
        EXPECT_EQ(p, c.out) << c.in.x << "," << c.in.y;
    }
}

TEST(Playfield, TorusDist2) {
    struct Case {
        int dx, dy, d2;
    } cases[] = {
        {-512, 0, 512 * 512},
        {-513, 0, 511 * 511},
        {600, 0, 424 * 424},
        {0, 400, 368 * 368},
        {512, 384, 512 * 512 + 384 * 384},
        {3, 4, 25},
        {0, -385, 383 * 383},
        {1537, 0, 513 * 513},       // one correction per direction, as within a period
        {46341, 0, 45317 * 45317},  // still fits
        {200000, 0, INT32_MAX},     // a prediction far off: farther than any limit
        {-150000, 150000, INT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(torusDist2(c.dx, c.dy), c.d2) << c.dx << "," << c.dy;
}

}  // namespace
