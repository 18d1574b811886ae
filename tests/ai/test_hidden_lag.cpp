// The keys lag that the echo does not show: fits from scripted presses and shots, and the
// control step against a stand-in game whose keys act late.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "ai/ai.h"
#include "tests/ai/scripted_game.h"

namespace {

constexpr uint8_t kIdle = KeysPacket::kAlways;
constexpr uint8_t kL = KeysPacket::kAlways | KeysPacket::kLeft;
constexpr uint8_t kF = KeysPacket::kAlways | KeysPacket::kFire;

// Steps of the estimate from stamp 100 on, one per stamp: each press is a shot that the game
// shows `lag` stamps after its step, on the row of the heading counted there plus `offset`
// (the count is off from the ship's heading by a constant).
class Presses {
  public:
    // `latency`: the echo of every step lags that many datagrams, and shows that much of `lag`.
    Presses(int lag, uint8_t off, int latency = 0) : offset(off), lag_(lag), latency_(latency) {}

    // One step with `keys`; the shots of presses `lag` stamps ago come up now.
    void step(uint8_t keys, bool shipPresent = true, bool shotSeen = true) {
        // A shot is matched once it has flown ten frames; the step that sees its tenth frame
        // has a stamp two above that frame's.
        for (const Fired& f : fired_)
            if (f.shown + kMatchAfterStamps == stamp_ && f.seen) est.shot(f.shown, f.row);
        const bool press = (keys & KeysPacket::kFire) && !(last_ & KeysPacket::kFire);
        if (press && shipPresent)
            fired_.push_back({stamp_ + lag_, static_cast<uint8_t>(heading_ + offset), shotSeen});
        est.step(stamp_, keys, latency_, shipPresent);
        if (keys & KeysPacket::kLeft) ++heading_;
        last_ = keys;
        ++stamp_;
    }
    void steps(const std::vector<uint8_t>& keys) {
        for (uint8_t k : keys) step(k);
    }
    // Idle steps until every shot fired has come up.
    void settle() {
        for (int i = 0; i <= lag_ + kMatchAfterStamps; ++i) step(kIdle);
    }

    HiddenLagEstimate est;
    uint8_t offset;

  private:
    static constexpr int kMatchAfterStamps = kCalibMinEntries - 1 + kStampAheadFrames;
    struct Fired {
        int32_t shown;
        uint8_t row;
        bool seen;
    };
    int lag_;
    int latency_;
    int32_t stamp_ = 100;
    uint8_t heading_ = 0;
    uint8_t last_ = kIdle;
    std::vector<Fired> fired_;
};

// A firing run as a plan makes it: a turn, then presses every other step at one heading.
std::vector<uint8_t> run(int turns, int presses) {
    std::vector<uint8_t> k(static_cast<size_t>(turns), kL);
    for (int i = 0; i < presses; ++i) {
        k.push_back(kF);
        k.push_back(kIdle);
    }
    return k;
}

TEST(HiddenLag, PressesAtOneHeadingCannotTellLagsApart) {
    // The middle shots of a run fit the presses before and after theirs as well: shifting the
    // lag by two steps shifts the presses along the run and keeps the heading. The first and
    // the last shot of the run, which would tell, were swallowed by a rock.
    Presses p(3, 17);
    p.steps(run(5, 0));
    p.step(kF, true, false);
    p.step(kIdle);
    for (int i = 0; i < 2; ++i) {
        p.step(kF);
        p.step(kIdle);
    }
    p.step(kF, true, false);
    p.settle();
    EXPECT_EQ(p.est.fits(), 0);
    EXPECT_EQ(p.est.frames(), 0);
}

TEST(HiddenLag, AWholeRunAtOneHeadingGivesTheLag) {
    // With its last shot seen, a run tells: a shorter lag would need a press after the run.
    Presses p(3, 17);
    p.steps(run(5, 4));
    p.settle();
    EXPECT_EQ(p.est.fits(), 1);
}

TEST(HiddenLag, RunsAtDifferentHeadingsGiveTheLag) {
    for (int lag : {0, 1, 2, 5, kMaxHiddenLagFrames}) {
        SCOPED_TRACE(lag);
        Presses p(lag, 200);
        for (int r = 0; r < 8; ++r) p.steps(run(3 + r % 4, 1 + r % 3));
        p.settle();
        EXPECT_GE(p.est.fits(), 5);
        EXPECT_EQ(p.est.frames(), lag);
    }
}

TEST(HiddenLag, WhatTheEchoShowsIsNotHidden) {
    for (int latency : {1, 3}) {
        SCOPED_TRACE(latency);
        Presses p(latency + 2, 40, latency);
        for (int r = 0; r < 8; ++r) p.steps(run(3 + r % 4, 1 + r % 3));
        p.settle();
        EXPECT_GE(p.est.fits(), 5);
        EXPECT_EQ(p.est.frames(), 2);
    }
}

TEST(HiddenLag, ALagAboveTheLargestIsNoFit) {
    Presses p(kMaxHiddenLagFrames + 1, 0);
    for (int r = 0; r < 8; ++r) p.steps(run(3 + r % 4, 1 + r % 3));
    p.settle();
    EXPECT_EQ(p.est.frames(), 0);
}

TEST(HiddenLag, TheFrameStepsNeverSeenHeldTheKeys) {
    // Two frames lost after each turn press: the game turned the ship in them too, and the
    // estimate counts those turns as the control step does.
    HiddenLagEstimate est;
    const int lag = 2;
    int32_t stamp = 100;
    uint8_t heading = 0;  // the ship's, three turns per turn step
    std::vector<std::pair<int32_t, uint8_t>> shots;
    size_t matched = 0;
    for (int r = 0; r < 10; ++r) {
        for (int t = 0; t < 2 + r % 3; ++t) {
            est.step(stamp, kL, 0, true);
            heading = static_cast<uint8_t>(heading + 3);
            stamp += 3;
        }
        shots.push_back({stamp + lag, heading});
        est.step(stamp++, kF, 0, true);
        est.step(stamp++, kIdle, 0, true);
        for (; matched < shots.size() && shots[matched].first + 2 <= stamp; ++matched)
            est.shot(shots[matched].first, shots[matched].second);
    }
    EXPECT_GE(est.fits(), 5);
    EXPECT_EQ(est.frames(), lag);
}

TEST(HiddenLag, TheShipsReturnStartsAnewWithItsOwnHeading) {
    // The ship comes back with a heading of its own, so the count is off by another constant
    // from then on; the shot of a press made just before the ship went is no fit at all.
    Presses p(2, 9);
    for (int r = 0; r < 6; ++r) p.steps(run(3 + r % 3, 1));
    p.step(kF);
    p.step(kIdle, false);
    p.step(kIdle, false);
    p.settle();
    const int before = p.est.fits();
    ASSERT_GT(before, 0);
    p.offset = 50;
    for (int r = 0; r < 6; ++r) p.steps(run(3 + r % 3, 1));
    p.settle();
    EXPECT_GE(p.est.fits() - before, 4);
    EXPECT_EQ(p.est.frames(), 2);
}

TEST(HiddenLag, AFewOddShotsMoveNothing) {
    Presses p(1, 0);
    for (int r = 0; r < 20; ++r) p.steps(run(2 + r % 5, 1 + r % 2));
    p.settle();
    ASSERT_EQ(p.est.frames(), 1);
    // Shots that appear at once and on rows nothing was pressed at.
    for (int i = 0; i < 3; ++i) p.est.shot(9000 + i, static_cast<uint8_t>(77 + i));
    EXPECT_EQ(p.est.frames(), 1);
}

// ---- The control step against a stand-in game ----------------------------------------------

// The player against ScriptedGame with keys that act `lag(step)` frames late and an echo that
// shows none of it. Gives the estimate after each step.
template <class Lag>
std::vector<int> play(int steps, Lag lag, std::vector<int>* wrongHeading = nullptr) {
    auto ai = std::make_unique<AIControl>();
    ScriptedGame game(11, 6);
    std::deque<uint8_t> sent;  // the keys of past steps, newest last
    std::vector<int> estimates;
    uint8_t held = kIdle;
    for (int s = 0; s < steps; ++s) {
        const int d = lag(s);
        // The keys the game applies now: those of the step d steps back.
        const uint8_t keys = static_cast<int>(sent.size()) > d
                                 ? sent[sent.size() - 1 - static_cast<size_t>(d)]
                                 : held;
        const GameStatus& gs = game.play(keys);
        int pending = 0;
        for (size_t i = sent.size() - std::min(sent.size(), static_cast<size_t>(d));
             i < sent.size(); ++i)
            pending += (sent[i] & KeysPacket::kLeft) ? 1 : (sent[i] & KeysPacket::kRight) ? -1 : 0;
        if (wrongHeading != nullptr &&
            ai->heading != static_cast<uint8_t>(game.trueHeading + pending))
            wrongHeading->push_back(s);
        sent.push_back(ai->process(gs, 0).keys);
        if (sent.size() > 64) sent.pop_front();
        estimates.push_back(ai->hiddenLag.frames());
    }
    return estimates;
}

TEST(HiddenLagPlayed, KeysThatActAtOnceLeaveTheEstimateAtZero) {
    const std::vector<int> e = play(3000, [](int) { return 0; });
    EXPECT_EQ(std::count(e.begin(), e.end(), 0), static_cast<long>(e.size()));
}

TEST(HiddenLagPlayed, TheEstimateFindsTheLagAndTheCountFollowsTheShip) {
    for (int lag : {1, 2, 4, 8}) {
        SCOPED_TRACE(lag);
        std::vector<int> wrong;
        const std::vector<int> e = play(
            3000, [lag](int) { return lag; }, &wrong);
        // Settled within the first ten seconds, and held from then on.
        const auto first = std::find(e.begin(), e.end(), lag) - e.begin();
        EXPECT_LT(first, 600);
        EXPECT_EQ(std::count(e.begin() + 600, e.end(), lag), static_cast<long>(e.size()) - 600);
        // Planned for, the lag lets each calibration read the heading of the step that fired:
        // the count runs ahead of the ship by exactly the turns still on their way.
        const long late = std::count_if(wrong.begin(), wrong.end(), [](int s) { return s >= 900; });
        EXPECT_EQ(late, 0);
    }
}

TEST(HiddenLagPlayed, AChangeOfTheLagIsFollowedWithinSeconds) {
    constexpr int kChange = 2000;
    for (auto [from, to] : {std::pair{1, 4}, std::pair{4, 1}, std::pair{3, 0}}) {
        SCOPED_TRACE(testing::Message() << from << " to " << to);
        const std::vector<int> e =
            play(4000, [from, to](int s) { return s < kChange ? from : to; });
        ASSERT_EQ(e[kChange - 1], from);
        const auto followed = std::find(e.begin() + kChange, e.end(), to) - e.begin();
        EXPECT_LT(followed - kChange, 600);
        EXPECT_EQ(e.back(), to);
    }
}

}  // namespace
