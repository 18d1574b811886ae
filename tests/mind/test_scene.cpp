// What felsmind reads of the player in scenes made by hand: one rock and the plan taken for it
// (the ring, the arrow and the flight the page draws are where they must be, also after the
// trip through the page's stream), and a heading put off by a known amount (the calibration's
// correction is that amount).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "mind/observe.h"
#include "mind/stream.h"
#include "tests/ai/scripted_game.h"

namespace fels::mind {
namespace {

// Steps `ai` on `gs` and reads the step.
MindFrame stepAndRead(AIControl& ai, StepObserver& observer, const GameStatus& gs) {
    observer.before(ai);
    const uint8_t keys = ai.process(gs, 0).keys;
    MindFrame m;
    std::string error;
    EXPECT_TRUE(observer.after(ai, gs, 0, 0, keys, m, error)) << error;
    return m;
}

// Frames through the page's stream and back.
std::vector<MindFrame> throughStream(const std::vector<MindFrame>& frames) {
    MindEncoder encoder;
    std::string stream;
    encoder.head(stream);
    for (const MindFrame& m : frames) encoder.frame(m, stream);
    std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    MindDecoder decoder;
    std::vector<std::array<int16_t, 2>> table, directions;
    EXPECT_TRUE(decoder.head(in, table, directions));
    std::vector<MindFrame> out(frames.size());
    for (MindFrame& m : out) EXPECT_TRUE(decoder.frame(in, m));
    EXPECT_TRUE(in.empty());
    return out;
}

TEST(MindScene, OneRockOnePlanRingArrowAndFlight) {
    // A large rock coming at the ship from the right at 2 units a frame, a little above it.
    constexpr int kStartX = 900, kY = 560, kSpeed = 2;
    auto ai = std::make_unique<AIControl>();
    StepObserver observer;
    GameStatus gs;
    gs.shipPresent = true;
    gs.shipX = kShipStart.x;
    gs.shipY = kShipStart.y;
    gs.rockCount = 1;
    std::vector<MindFrame> frames;
    int planned = -1;
    for (int n = 0; n < 150 && planned < 0; ++n) {
        gs.rocks[0] = RockInfo{kStartX - kSpeed * n, kY, 1, kLargeRockScale};
        frames.push_back(stepAndRead(*ai, observer, gs));
        if (frames.back().chosen == 0 && frames.back().chosenPlan.valid) planned = n;
    }
    ASSERT_GE(planned, 0) << "no plan taken";
    const std::vector<MindFrame> decoded = throughStream(frames);
    ASSERT_EQ(decoded, frames);
    const MindFrame& m = decoded[planned];

    // The ring: the target is the one rock, where the frame drew it, at a large rock's radius.
    ASSERT_EQ(m.rocks.size(), 1u);
    EXPECT_EQ(m.planTarget, 0);
    const TrackView& rock = m.rocks[0];
    EXPECT_EQ(rock.x, kStartX - kSpeed * planned);
    EXPECT_EQ(rock.y, kY);
    EXPECT_EQ(rock.radius, 31);
    // It is the rock coming at the ship, and the most urgent one, chosen as such.
    EXPECT_EQ(m.urgent, 0);
    EXPECT_EQ(m.urgentFrames, ai->framesToCollision(ai->tracks.rocks[0], kShipStart));
    EXPECT_LT(m.urgentFrames, kNoCollisionFrames);

    // The arrow: the player's velocity, pointing at the ship at about the rock's speed.
    EXPECT_EQ(rock.vx, ai->tracks.rocks[0].path.vx);
    EXPECT_EQ(rock.vy, 0);
    EXPECT_LT(rock.vx, -kSpeed * 8 * 2 / 3);
    EXPECT_GE(rock.vx, -kSpeed * 8);

    // The flight: from the ship along the row the plan fires on, to the entry where the rock
    // will be then, as the player predicts it and as it truly comes.
    const Plan& p = m.plan;
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.fireFrames, kLargeRockFireFrames);
    const ShotRow& row = ShotTable[planRow(m.heading, p)];
    EXPECT_LT(std::hypot(row[0].x - kShipStart.x, row[0].y - kShipStart.y), 24);
    const int k = p.flightFrames;
    const int ahead = std::abs(p.turn) + p.waitFrames + k + 4;
    const double predictedX = (8.0 * rock.x + rock.vx * ahead) / 8;
    EXPECT_LT(std::hypot(row[k].x - predictedX, row[k].y - kY), rock.radius);
    const int trueX = rock.x - kSpeed * ahead;
    EXPECT_LT(std::hypot(row[k].x - trueX, row[k].y - kY), 2 * rock.radius);
    // Its steps: the turn still to press and the wait, then the firing phase.
    EXPECT_EQ(m.chosenPlan.turn - p.turn, m.chosenPlan.turn > 0   ? 1
                                          : m.chosenPlan.turn < 0 ? -1
                                                                  : 0);

    // The plan holds on, aimed at the same rock, until its firing phase is over.
    for (int n = planned + 1; n < planned + 30; ++n) {
        gs.rocks[0] = RockInfo{kStartX - kSpeed * n, kY, 1, kLargeRockScale};
        const MindFrame later = stepAndRead(*ai, observer, gs);
        if (!later.plan.valid) break;
        EXPECT_EQ(later.planTarget, 0) << "frame " << n;
        EXPECT_EQ(planRow(later.heading, later.plan), planRow(m.heading, p)) << "frame " << n;
    }
}

TEST(MindScene, ACalibrationCorrectsTheHeadingByWhatItWasOff) {
    // The ship's true heading is 5 steps ahead of the player's count from the start.
    auto ai = std::make_unique<AIControl>();
    StepObserver observer;
    ScriptedGame game(3, 5);
    game.trueHeading = 5;
    uint8_t keys = KeysPacket::kAlways;
    std::vector<int> corrections;
    int calibrations = 0;
    for (int step = 0; step < 900; ++step) {
        const GameStatus& gs = game.play(keys);
        observer.before(*ai);
        keys = ai->process(gs, 0).keys;
        MindFrame m;
        std::string error;
        ASSERT_TRUE(observer.after(*ai, gs, 0, 0, keys, m, error)) << error;
        if (!m.calibrated) continue;
        ++calibrations;
        if (m.calibD != 0) corrections.push_back(m.calibD);
        ASSERT_GE(m.calibShot, 0);
        EXPECT_EQ(m.shots[m.calibShot].fireFrame, m.lastCalibFrame);
    }
    EXPECT_GT(calibrations, 3);
    EXPECT_EQ(corrections, std::vector<int>{5});
    // The count now runs with the ship; the last step's turn acts on the next game frame.
    const int turn = (keys & KeysPacket::kLeft) ? 1 : (keys & KeysPacket::kRight) ? -1 : 0;
    EXPECT_EQ(ai->heading, static_cast<uint8_t>(game.trueHeading + turn));
}

}  // namespace
}  // namespace fels::mind
