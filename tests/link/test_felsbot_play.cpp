// The built player against a test server on a loopback address that plays a short scripted
// game: a large rock within reach of the ship, one frame lost while the ship turns toward it, and
// the ship's own shots displayed along the row of its true heading. The keys that come back are
// checked step by step, against the phases of the plan and against the control step run here on
// the same decoded frames.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "ai/ai.h"
#include "tests/link/loopback.h"
#include "tests/link/player_process.h"
#include "tests/screen/list_builder.h"

namespace {

using loopback::kWaitMs;
using namespace list_builder;

constexpr uint8_t kL = KeysPacket::kAlways | KeysPacket::kLeft;
constexpr uint8_t kIdle = KeysPacket::kAlways;

// The game as the server plays it: the ship stays at its start position and turns by the keys
// held in each frame; each fire press starts a shot, displayed from the next frame on along the
// shot table row of the heading it had before that frame's turn.
class ScriptedMatch {
  public:
    // 45 units straight up from the ship: reached already, and off the ship's first heading.
    static constexpr Position kRock{524, 569};

    void play(uint8_t keys) {
        for (Shot& s : shots_) ++s.entry;
        std::erase_if(shots_, [](const Shot& s) { return s.entry >= kShotEntries; });
        const bool press = (keys & KeysPacket::kFire) && !(lastKeys_ & KeysPacket::kFire);
        lastKeys_ = keys;
        if (press && shots_.size() < 4) shots_.push_back({trueHeading, -1});
        if (keys & KeysPacket::kLeft) ++trueHeading;
        if (keys & KeysPacket::kRight) --trueHeading;
    }

    std::vector<uint8_t> displayList() const {
        Words w = kStart + beam(kShipStart.x, kShipStart.y, 0) + shipLike() + shipLike() +
                  beam(kRock.x, kRock.y, kLargeRockScale) + call(kRockType1Address);
        for (const Shot& s : shots_) {
            if (s.entry < 0) continue;
            const ShotEntry& e = ShotTable[s.row][s.entry];
            w = w + beam(e.x, e.y, 0) + dot(kShotBrightness);
        }
        return assemble(w + kHalt);
    }

    uint8_t trueHeading = 0;

  private:
    struct Shot {
        uint8_t row;
        int entry;  // displayed entry; -1 in the frame it is fired
    };
    std::vector<Shot> shots_;
    uint8_t lastKeys_ = KeysPacket::kAlways;
};

std::optional<KeysPacket> receiveKeys(const loopback::UdpSocket& server, sockaddr_in* from) {
    const auto d = server.receive(kWaitMs);
    if (!d || d->bytes.size() != sizeof(KeysPacket) || std::memcmp(d->bytes.data(), "zqkeys", 6))
        return std::nullopt;
    if (from != nullptr) *from = d->from;
    KeysPacket k;
    std::memcpy(&k, d->bytes.data(), sizeof k);
    return k;
}

TEST(FelsbotPlays, TurnsToTheRockFiresAndKeepsItsHeading) {
    constexpr int kSteps = 60;
    constexpr int kLostStep = 3;  // the frame before it is never sent

    // The plan for the rock as the first step sees it: heading 0, the rock standing still.
    Target rock;
    rock.path.Push(ScriptedMatch::kRock, 0, kHistCapacity);
    rock.radius = 31;
    AIControl planner;
    const Plan first = planner.planShotTab(kShipStart, 0, rock, kPlanMaxTurn);
    ASSERT_TRUE(first.valid);
    ASSERT_GT(first.turn, kLostStep);

    loopback::UdpSocket server(71);
    ASSERT_GE(server.fd(), 0);
    PlayerProcess player({server.addressText()});
    sockaddr_in playerAddress{};
    const auto hello = receiveKeys(server, &playerAddress);
    ASSERT_TRUE(hello) << player.err();
    EXPECT_EQ(hello->keys, kIdle);
    EXPECT_EQ(hello->ping, 1);

    static AIControl reference;
    GameStatus gs;
    ScriptedMatch match;
    uint8_t held = hello->keys;
    uint8_t echo = hello->ping;
    uint8_t frameNumber = 0;
    std::vector<uint8_t> keys;
    int32_t fireStamp = -1;   // of the first step that fired
    int32_t calibFrame = -1;  // frame counter of the first step that calibrated
    for (int step = 1; step <= kSteps; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const int lost = step == kLostStep ? 1 : 0;
        for (int f = 0; f <= lost; ++f) {
            match.play(held);
            ++frameNumber;
        }
        std::vector<uint8_t> datagram = match.displayList();
        datagram.push_back(frameNumber);
        datagram.push_back(echo);
        server.sendTo(datagram, playerAddress);

        decodeScreen(datagram.data(), gs);
        ASSERT_TRUE(gs.shipPresent);
        const uint8_t expected = reference.process(gs, lost).keys;

        const auto k = receiveKeys(server, nullptr);
        ASSERT_TRUE(k) << player.err();
        EXPECT_EQ(k->ping, static_cast<uint8_t>(step + 1));
        EXPECT_EQ(k->keys, expected);
        keys.push_back(k->keys);
        held = k->keys;
        echo = k->ping;

        // After each step the count is the heading that the game gives the ship once this
        // step's keys act.
        const int turn = (held & KeysPacket::kLeft) ? 1 : (held & KeysPacket::kRight) ? -1 : 0;
        EXPECT_EQ(reference.heading, static_cast<uint8_t>(match.trueHeading + turn));
        if (fireStamp < 0 && (held & KeysPacket::kFire))
            fireStamp = reference.tracks.frame + kStampAheadFrames;
        if (calibFrame < 0 && reference.lastCalibFrame >= 0) calibFrame = reference.tracks.frame;
    }

    // Turning: the lost frame held left once more, so one press fewer than the plan had.
    const int presses = first.turn - 1;
    for (int s = 0; s < presses; ++s) EXPECT_EQ(keys[s], kL) << "step " << s + 1;
    // Waiting, then the large rock's firing phase: four presses, a released step between.
    int at = presses;
    for (int w = 0; w < first.waitFrames; ++w, ++at) EXPECT_EQ(keys[at], kIdle);
    for (int f = 0; f < kLargeRockFireFrames; ++f, ++at) {
        const bool fire = f % 2 == 0;
        EXPECT_EQ((keys[at] & KeysPacket::kFire) != 0, fire) << "step " << at + 1;
        if (f + 1 < kLargeRockFireFrames) {
            EXPECT_EQ(keys[at] & (KeysPacket::kLeft | KeysPacket::kRight), 0);
        }
    }
    // The first shot was recognised as the ship's own in its 11th displayed frame and matched the
    // row the ship had turned to, so the count stayed true (checked in every step above).
    ASSERT_GT(fireStamp, 0);
    EXPECT_EQ(calibFrame, fireStamp + 10);

    EXPECT_EQ(player.out(), "Latenz 0. 1 Frames verloren.\n");
    EXPECT_EQ(player.err(), "");
    EXPECT_TRUE(player.running());
}

}  // namespace
