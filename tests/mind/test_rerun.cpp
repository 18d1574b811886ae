// The player run again over the lockstep matches the build records: its answers are the recorded
// ones at every frame, what felsmind reads of each step holds together, the stream gives it all
// back, and a recording changed in any of the ways that break the re-run stops it where it must.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "ai/ai.h"
#include "mind/rerun.h"
#include "mind/stream.h"
#include "tests/mind/recordings.h"

namespace fels::mind {
namespace {

using testing::isFrame;
using testing::nthFrame;
using testing::nthKeys;
using testing::Recorded;

class MindRecordedRerun : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        result = rerunRecording(testing::recordingPath(GetParam()));
        ASSERT_EQ(result.status, RerunResult::Status::Complete) << result.message;
        ASSERT_GE(result.frames.size(), 1000u);
    }
    RerunResult result;
};

TEST_P(MindRecordedRerun, EveryAnswerIsTheRecordedOne) {
    EXPECT_EQ(result.note, "");
    // The greeting and every frame but the last, which the server does not wait for.
    EXPECT_EQ(result.answersChecked, result.frames.size());
    for (size_t i = 0; i < result.frames.size(); ++i) {
        const RerunFrame& f = result.frames[i];
        ASSERT_EQ(f.index, i);
        ASSERT_TRUE(f.mind.seen);
        ASSERT_FALSE(f.dropped);
        if (i + 1 < result.frames.size()) {
            ASSERT_TRUE(f.answered) << "frame " << i;
        }
    }
}

// What a new plan says, set against the track it was chosen for: the planned entry of the row
// meets the target's predicted path, as the planner tests a hit. A wrong target, row or entry
// would not meet it.
TEST_P(MindRecordedRerun, EveryNewPlanMeetsTheTargetItWasChosenFor) {
    int plans = 0, saucerPlans = 0, urgentChosen = 0, calibrations = 0, corrections = 0;
    int fired = 0;
    for (const RerunFrame& f : result.frames) {
        const MindFrame& m = f.mind;
        if (m.calibrated) {
            ++calibrations;
            if (m.calibD != 0) ++corrections;
            ASSERT_GE(m.calibShot, 0);
            EXPECT_EQ(m.shots[m.calibShot].state, AIShot::kOwn);
            EXPECT_EQ(m.shots[m.calibShot].fireFrame, m.lastCalibFrame);
        }
        fired += static_cast<int>(m.firedAt.size());
        if (m.urgent != kNoTarget && m.chosen == m.urgent) ++urgentChosen;
        if (m.chosen == kNoTarget || !m.chosenPlan.valid) continue;
        ++plans;
        ASSERT_EQ(m.planTarget, m.chosen);
        const TrackView& t = m.chosen == kSaucerId ? m.saucer : m.rocks[m.chosen];
        if (m.chosen == kSaucerId) ++saucerPlans;
        const Plan& p = m.chosenPlan;
        const int k = p.flightFrames;
        // Keys planned to act late meet the target that many frames later.
        const int n = std::abs(p.turn) + p.waitFrames + k + 4 + m.delayFrames;
        Position at{(8 * t.x + t.vx * n) / 8, (8 * t.y + t.vy * n) / 8};
        wrapPos(at);
        const ShotEntry e = ShotTable[planRow(m.heading, m.plan.valid ? m.plan : p)][k];
        const int dx = at.x - e.x, dy = at.y - e.y, r = t.radius;
        EXPECT_TRUE(std::abs(dx) < r && std::abs(dy) < r && 4 * (dx * dx + dy * dy) < 3 * r * r)
            << "frame " << f.index << ": entry " << k << " (" << e.x << ", " << e.y
            << ") and the target at (" << at.x << ", " << at.y << ")";
    }
    // A match played: plans, some for the saucer and some for rocks about to hit the ship,
    // shots at rocks in passing, and calibrations that corrected the heading.
    EXPECT_GT(plans, 300);
    EXPECT_GT(saucerPlans, 3);
    EXPECT_GT(urgentChosen, 10);
    EXPECT_GT(fired, 50);
    EXPECT_GT(calibrations, 100);
    EXPECT_GT(corrections, 0);
}

TEST_P(MindRecordedRerun, TheStreamGivesEveryFrameBack) {
    MindEncoder encoder;
    std::string stream;
    encoder.head(stream);
    for (const RerunFrame& f : result.frames) encoder.frame(f.mind, stream);

    std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    MindDecoder decoder;
    std::vector<std::array<int16_t, 2>> table, directions;
    ASSERT_TRUE(decoder.head(in, table, directions));
    for (int j = 0; j < kShotRows; ++j) {
        for (int k = 0; k < kShotEntries; ++k) {
            ASSERT_EQ(table[j * kShotEntries + k][0], ShotTable[j][k].x);
            ASSERT_EQ(table[j * kShotEntries + k][1], ShotTable[j][k].y);
        }
    }
    EXPECT_EQ(directions[0][0], 127);    // row 0 points along +x
    EXPECT_EQ(directions[192][1], 127);  // row 192 is game direction 64, +y
    for (const RerunFrame& f : result.frames) {
        MindFrame m;
        ASSERT_TRUE(decoder.frame(in, m)) << "frame " << f.index;
        ASSERT_EQ(m, f.mind) << "frame " << f.index;
    }
    EXPECT_TRUE(in.empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, MindRecordedRerun, ::testing::Values(FELS_RECORDING_SEEDS),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

// Seed 1's match, read once, for changing.
class MindChangedRecording : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        original = new Recorded;
        std::string error;
        ASSERT_TRUE(testing::readRecording(testing::recordingPath(1), *original, error)) << error;
    }
    static void TearDownTestSuite() {
        delete original;
        original = nullptr;
    }
    static RerunResult rerun(const Recorded& r) { return rerunBytes(testing::writeRecording(r)); }
    static Recorded* original;
};

Recorded* MindChangedRecording::original = nullptr;

TEST_F(MindChangedRecording, OneKeyByteChangedStopsTheRerunAtItsFrame) {
    for (size_t frame : {size_t{0}, size_t{1234}, size_t{9876}}) {
        Recorded r = *original;
        Record& answer = r.records[nthKeys(r.records, frame + 1)];
        const uint8_t played = answer.keys;
        answer.keys ^= KeysPacket::kFire;
        const RerunResult result = rerun(r);
        ASSERT_EQ(result.status, RerunResult::Status::KeysDiffer) << result.message;
        EXPECT_EQ(result.stopFrame, frame);
        EXPECT_EQ(result.frames.size(), frame + 1);
        EXPECT_EQ(result.expectedKeys, answer.keys);
        EXPECT_EQ(result.computedKeys, played);
        EXPECT_NE(result.message.find("keys differ at frame " + std::to_string(frame) + " "),
                  std::string::npos)
            << result.message;
        EXPECT_NE(result.message.find("likely cause: another build of the player"),
                  std::string::npos)
            << result.message;
    }
    // The first keys datagram is sent before any frame.
    Recorded r = *original;
    r.records[nthKeys(r.records, 0)].keys ^= KeysPacket::kLeft;
    const RerunResult result = rerun(r);
    EXPECT_EQ(result.status, RerunResult::Status::KeysDiffer);
    EXPECT_TRUE(result.frames.empty());
    EXPECT_NE(result.message.find("the first keys datagram"), std::string::npos);
}

TEST_F(MindChangedRecording, ACopyOfAFrameIsStaleToThePlayer) {
    // A copy, read with its frame or in a pass of its own, changes nothing and is not answered.
    Recorded r = *original;
    const size_t i = nthFrame(r.records, 500);
    r.records.insert(r.records.begin() + static_cast<std::ptrdiff_t>(i) + 1, r.records[i]);
    const RerunResult result = rerun(r);
    ASSERT_EQ(result.status, RerunResult::Status::Complete) << result.message;
    ASSERT_EQ(result.frames.size(), 18000u);
    EXPECT_EQ(result.frames[500].index, 500u);
    EXPECT_EQ(result.frames[501].index, 501u);
    EXPECT_EQ(result.answersChecked, 18000u);
}

TEST_F(MindChangedRecording, FramesOutOfPlaceStopTheRerun) {
    struct Case {
        const char* what;
        void (*change)(std::vector<Record>&);
        size_t framesKept;
        const char* said;
    };
    const Case cases[] = {
        // Its answer comes before the frame after it: a pass over a frame not recorded.
        {"a frame missing",
         [](std::vector<Record>& rs) {
             rs.erase(rs.begin() + static_cast<std::ptrdiff_t>(nthFrame(rs, 500)));
         },
         500, "answers no frame the re-run gave it"},
        // Too far back for the player's stale window: it takes the frame for a new one.
        {"an old frame again",
         [](std::vector<Record>& rs) {
             const Record old = rs[nthFrame(rs, 400)];
             rs.insert(rs.begin() + static_cast<std::ptrdiff_t>(nthFrame(rs, 500)) + 1, old);
         },
         501, "frame 500 and the player took it for a new frame"},
        {"two frames missing",
         [](std::vector<Record>& rs) {
             rs.erase(rs.begin() + static_cast<std::ptrdiff_t>(nthFrame(rs, 500)),
                      rs.begin() + static_cast<std::ptrdiff_t>(nthFrame(rs, 502)));
         },
         500, "does not hold every frame"},
    };
    for (const Case& c : cases) {
        Recorded r = *original;
        c.change(r.records);
        const RerunResult result = rerun(r);
        EXPECT_EQ(result.status, RerunResult::Status::NotReplayable) << c.what;
        EXPECT_EQ(result.frames.size(), c.framesKept) << c.what;
        EXPECT_NE(result.message.find(c.said), std::string::npos)
            << c.what << ": " << result.message;
    }
}

TEST_F(MindChangedRecording, AnswersAreMatchedToPassesByTheirPing) {
    // An answer that never reached the server: the next one still answers the next frame.
    Recorded r = *original;
    r.records.erase(r.records.begin() + static_cast<std::ptrdiff_t>(nthKeys(r.records, 301)));
    RerunResult result = rerun(r);
    ASSERT_EQ(result.status, RerunResult::Status::Complete) << result.message;
    EXPECT_FALSE(result.frames[300].answered);
    EXPECT_TRUE(result.frames[301].answered);
    EXPECT_NE(result.note.find("1 keys datagrams of the player never reached"), std::string::npos);

    // An answer that no pass sent.
    r = *original;
    r.records[nthKeys(r.records, 301)].ping += 100;
    result = rerun(r);
    EXPECT_EQ(result.status, RerunResult::Status::NotReplayable);
    EXPECT_NE(result.message.find("answers no frame"), std::string::npos) << result.message;

    // A player that had run before: its first datagram is not its first pass.
    r = *original;
    r.records[nthKeys(r.records, 0)].ping = 7;
    result = rerun(r);
    EXPECT_EQ(result.status, RerunResult::Status::NotReplayable);
    EXPECT_NE(result.message.find("had been running before"), std::string::npos);
}

TEST_F(MindChangedRecording, AnAnswerAfterTheNextFrameIsNamedAsTheLikelyCause) {
    // Frame 601 goes out before the answer to frame 600 arrives, as in real time; the pairing
    // by ping still holds, but a later difference may come from what the player read then.
    Recorded r = *original;
    const size_t answer = nthKeys(r.records, 601);
    const Record moved = r.records[answer];
    r.records.erase(r.records.begin() + static_cast<std::ptrdiff_t>(answer));
    r.records.insert(r.records.begin() + static_cast<std::ptrdiff_t>(nthFrame(r.records, 601)) + 1,
                     moved);
    RerunResult result = rerun(r);
    ASSERT_EQ(result.status, RerunResult::Status::Complete) << result.message;
    EXPECT_NE(result.note.find("1 frames went out before the player's answer to the frame before "
                               "(the first after frame 600)"),
              std::string::npos)
        << result.note;

    r.records[nthKeys(r.records, 701)].keys ^= KeysPacket::kFire;
    result = rerun(r);
    EXPECT_EQ(result.status, RerunResult::Status::KeysDiffer);
    EXPECT_NE(result.message.find("frames the player never saw. Frame 601 went out before the "
                                  "player's answer to frame 600 arrived"),
              std::string::npos)
        << result.message;
}

// A frame that skips one makes the re-run look for the next frame; a recording that puts more
// records than it looks ahead in the way is refused there, with the reason, not held.
TEST_F(MindChangedRecording, TooManyRecordsBeforeTheNextFrameAreRefused) {
    Recorded r = *original;
    auto isFrame = [](const Record& x) {
        return x.kind == RecordKind::FrameSent || x.kind == RecordKind::FrameDropped;
    };
    std::vector<size_t> frames;
    for (size_t i = 0; i < r.records.size() && frames.size() < 4; ++i)
        if (isFrame(r.records[i])) frames.push_back(i);
    // Frames 0, 2, keys ... , 1: a swapped pair, with the keys records between its two frames.
    std::swap(r.records[frames[1]], r.records[frames[2]]);
    Record keys = r.records[frames[1] + 1];
    ASSERT_EQ(keys.kind, RecordKind::KeysReceived);
    r.records.insert(r.records.begin() + static_cast<std::ptrdiff_t>(frames[1] + 1),
                     kMaxLookAheadRecords + 1, keys);
    const RerunResult result = rerun(r);
    EXPECT_EQ(result.status, RerunResult::Status::TooFarAhead) << result.message;
    EXPECT_NE(result.message.find("further than the re-run looks ahead"), std::string::npos);
}

// A watcher is told of every frame record, and a re-run stopped before frame record k (counted
// from 1) holds the k - 1 frames before it, with the minds the whole re-run has for them: that is
// how felsmind comes again to the frame before the one whose step failed.
TEST_F(MindChangedRecording, ARerunStoppedBeforeAFrameRecordHoldsTheFramesBeforeIt) {
    const std::vector<uint8_t> bytes = testing::writeRecording(*original);
    RerunProgress progress;
    RerunOptions watched;
    watched.progress = &progress;
    const RerunResult whole = rerunBytes(bytes, watched);
    ASSERT_EQ(whole.status, RerunResult::Status::Complete) << whole.message;
    EXPECT_EQ(progress.frameRecords.load(), whole.frames.size());
    EXPECT_EQ(progress.frame.load(), whole.frames.back().index);

    for (const uint64_t record : {uint64_t{1}, uint64_t{2}, uint64_t{4321}, whole.frames.size()}) {
        SCOPED_TRACE(record);
        RerunOptions options;
        options.stopBefore = record;
        options.stopReason = "stopped from outside";
        const RerunResult part = rerunBytes(bytes, options);
        EXPECT_EQ(part.status, RerunResult::Status::StoppedBefore);
        EXPECT_EQ(part.message, "stopped from outside");
        ASSERT_EQ(part.frames.size(), record - 1);
        if (!part.frames.empty()) {
            EXPECT_EQ(part.stopFrame, part.frames.back().index);
        }
        for (size_t i = 0; i < part.frames.size(); ++i) {
            ASSERT_EQ(part.frames[i].index, whole.frames[i].index);
            ASSERT_EQ(part.frames[i].answered, whole.frames[i].answered) << i;
            ASSERT_TRUE(part.frames[i].mind == whole.frames[i].mind) << i;
        }
    }
}

TEST_F(MindChangedRecording, TheBaselinePlayerHasNoMindToReplay) {
    Recorded r = *original;
    r.header.baseline = true;
    const RerunResult result = rerun(r);
    EXPECT_EQ(result.status, RerunResult::Status::NotReplayable);
    EXPECT_NE(result.message.find("baseline"), std::string::npos);
}

TEST_F(MindChangedRecording, ARecordingCutOffReplaysUpToItsEndAndIsNotWhole) {
    std::vector<uint8_t> bytes = testing::writeRecording(*original);
    bytes.resize(bytes.size() / 2);
    const RerunResult result = rerunBytes(bytes);
    EXPECT_EQ(result.status, RerunResult::Status::NotWhole);
    EXPECT_GT(result.frames.size(), 1000u);
    EXPECT_LT(result.frames.size(), 17000u);
    EXPECT_EQ(result.stopFrame, result.frames.back().index);
    EXPECT_NE(result.message.find("malformed"), std::string::npos) << result.message;
}

}  // namespace
}  // namespace fels::mind
