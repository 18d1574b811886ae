/*
 * Feeds made-up recordings of one real game into the frame reader and checks which match frames
 * come out, in what order and with what overlay values. The fixture plays 700 frames once per test
 * and keeps each list with its score and ships, which serve as the expected results. Some tests
 * push records straight into MatchFrames and so choose the order of arrival; others write a file
 * and read it back through readMatchFrames. Frames carry only the low byte of their number, so the
 * full index in the results has to be worked out by the reader.
 */
#include "view/replay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/game/game.h"

namespace fels::view {
namespace {

// The lists of a real game, so that score and ships are drawn as the server draws them.
class MatchFramesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Game game(21, GameOptions{});
        for (int n = 0; n < 700; ++n) {
            // List, score and ships are taken before the step, so that entry n of all three
            // describes the same moment of the game.
            game.writeDisplayList(lists_.emplace_back());
            scores_.push_back(game.stats().score);
            ships_.push_back(game.ships());
            game.step(0x52);
        }
    }
    Record frame(int n, RecordKind kind = RecordKind::FrameSent) const {
        Record r;
        r.kind = kind;
        std::copy(lists_[n].begin(), lists_[n].end(), r.frame.begin());
        // The byte after the list holds the frame number modulo 256: frame 300 is stored as 44,
        // the same as frame 44.
        r.frame[kRecordedListBytes] = static_cast<uint8_t>(n);
        return r;
    }
    static Record keys(uint8_t k) {
        Record r;
        r.kind = RecordKind::KeysReceived;
        r.keys = k;
        return r;
    }
    // Neighbouring frames get different keys, which shows whose keys a frame was given: 20 gives
    // 0x54, 21 gives 0x55. The values repeat after 64 frames.
    static uint8_t keysBefore(int n) { return static_cast<uint8_t>(0x40 | (n % 64)); }

    std::vector<DisplayList> lists_;
    std::vector<int64_t> scores_;
    std::vector<int> ships_;
};

TEST_F(MatchFramesTest, EveryFrameOnceInMatchOrderWhateverTheWireDid) {
    std::vector<MatchFrame> got;
    MatchFrames frames([&](const MatchFrame& f) { got.push_back(f); });
    // Past 256 frames the numbers wrap; 10 is sent twice, 20 and 21 swapped, 30 dropped,
    // and 300 and 301 swapped across a keys datagram.
    for (int n = 0; n < 700; ++n) {
        // The held-back frames bring no keys of their own; they are added further down, right
        // after frames 21 and 301.
        if (n == 20 || n == 300) continue;
        frames.add(keys(keysBefore(n)));
        frames.add(frame(n, n == 30 ? RecordKind::FrameDropped : RecordKind::FrameSent));
        if (n == 10) frames.add(frame(10));
        if (n == 21 || n == 301) frames.add(frame(n - 1));
    }
    frames.finish();
    // An assertion that stops the test, because the loop below indexes `got` up to 699. The count
    // also shows that the repeated frame 10 came out once and the dropped frame 30 was not left
    // out.
    ASSERT_EQ(got.size(), 700u);
    for (int n = 0; n < 700; ++n) {
        const MatchFrame& f = got[n];
        ASSERT_EQ(f.info.index, static_cast<uint32_t>(n));
        EXPECT_EQ(f.list, lists_[n]) << n;
        EXPECT_EQ(f.info.score, scores_[n]) << n;
        EXPECT_EQ(f.info.ships, ships_[n]) << n;
        // A held-back frame goes out after the next one's keys came.
        uint8_t k = (n == 20 || n == 300) ? keysBefore(n + 1) : keysBefore(n);
        EXPECT_EQ(f.info.keys, k) << n;
    }
}

TEST_F(MatchFramesTest, ACutOffRecordingHandsOnWhatItHas) {
    std::vector<uint32_t> got;
    MatchFrames frames([&](const MatchFrame& f) { got.push_back(f.info.index); });
    for (int n : {0, 1, 3, 2, 5}) frames.add(frame(n));  // 4 never came
    // Frame 3 waits until 2 has come, while 5 is still held back for 4. Only finish() gives up the
    // wait and hands 5 on.
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3}));
    frames.finish();
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3, 5}));
}

TEST_F(MatchFramesTest, AFrameMissingForGoodDoesNotHoldUpTheRest) {
    std::vector<uint32_t> got;
    MatchFrames frames([&](const MatchFrame& f) { got.push_back(f.info.index); });
    frames.add(frame(0));
    for (int n = 2; n < 200; ++n) frames.add(frame(n));
    // finish() is not called here, so these frames must have come out while records were still
    // being added, although frame 1 never arrived.
    ASSERT_GT(got.size(), 100u);
    EXPECT_EQ(got[0], 0u);
    EXPECT_EQ(got[1], 2u);
    for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1);
}

TEST_F(MatchFramesTest, ARecordingCutOffPartWayIsReadUpToTheCut) {
    RecordingWriter writer;
    writer.header(RecordingHeader{});
    FrameDatagram d{};
    for (int n = 0; n < 50; ++n) {
        std::copy(lists_[n].begin(), lists_[n].end(), d.begin());
        d[kRecordedListBytes] = static_cast<uint8_t>(n);
        writer.frameSent(d);
        writer.keysReceived(0x52, static_cast<uint8_t>(n));
    }
    writer.end(50, EndReason::FrameLimit);
    const std::vector<uint8_t>& bytes = writer.bytes();
    const std::string path = ::testing::TempDir() + "view_replay_cut.rec";
    struct Case {
        size_t keep;
        bool complete;
        bool message;
    };
    // Whole; without its end record; cut inside a frame record.
    for (Case c : {Case{bytes.size(), true, false}, Case{bytes.size() - 6, false, false},
                   Case{bytes.size() / 2, false, true}}) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, c.keep, f);
        std::fclose(f);
        std::vector<uint32_t> got;
        // Starts as the opposite of what is expected, so the check fails if the call leaves
        // `complete` unset.
        bool complete = !c.complete;
        std::string error;
        // A cut recording still counts as read: the result is true, and the cut shows only in
        // `complete` and `error`.
        ASSERT_TRUE(readMatchFrames(
            path, [&](const MatchFrame& m) { got.push_back(m.info.index); }, complete, error));
        EXPECT_EQ(complete, c.complete) << c.keep;
        EXPECT_EQ(!error.empty(), c.message) << error;
        ASSERT_FALSE(got.empty());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
        if (c.complete) {
            EXPECT_EQ(got.size(), 50u);
        }
    }
    std::remove(path.c_str());
}

TEST(ReadMatchFrames, ReportsAFileItCannotRead) {
    bool complete = true;
    std::string error;
    EXPECT_FALSE(readMatchFrames(
        "/nonexistent/match.rec", [](const MatchFrame&) {}, complete, error));
    EXPECT_NE(error.find("/nonexistent/match.rec"), std::string::npos) << error;
}

}  // namespace
}  // namespace fels::view
