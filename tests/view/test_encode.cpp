/*
 * Checks that frames of line segments survive the viewer's stream format. Frames come from a
 * synthetic drift or from a real Game drawn through renderList; a FrameEncoder appends them to one
 * string, and a FrameDecoder takes them off a shrinking span, to be compared with what went in.
 * Both sides carry state from frame to frame, so a stream opens with reset or sync and is decoded
 * in order from there. Further tests cover late joiners, damaged input and the Base64 text form.
 */
#include "view/encode.h"

#include "server/game/game.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace fels::view {
namespace {

// Rounding to the nearest step moves a coordinate by half a step at most.
constexpr float kTolerance = 0.5f / kQuantPerUnit;

// A view, not a copy: the string must outlive the span and stay unchanged while it is read.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Frame {
    FrameInfo info;
    std::vector<Segment> segments;
};

// Frames that look like a match: closed outlines that drift and wrap, dots that come and go, a
// turning polygon at the centre, and points that fall between the quantisation steps.
std::vector<Frame> driftingFrames(int count, uint32_t seed) {
    // A fixed seed gives the same frames on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coord(0, 1023), speed(-3, 3);
    struct Thing {
        float x, y, vx, vy, size;
    };
    std::vector<Thing> things;
    for (int i = 0; i < 12; ++i) {
        // Sizes are 2, 8.3 and 14.6; the fractions put corners between quantisation steps.
        things.push_back({coord(rng), coord(rng), speed(rng), speed(rng), 2.0f + (i % 3) * 6.3f});
    }
    std::vector<Frame> frames;
    for (int n = 0; n < count; ++n) {
        Frame f;
        // The frame number jumps by 7 past the middle (100, then 108 when count is 200), so the
        // stream cannot count on consecutive numbers. The keys byte is random, and the ships fall
        // by one every 40 frames, to -1 by frame 160.
        f.info = {static_cast<uint32_t>(n + (n > count / 2 ? 7 : 0)), static_cast<uint8_t>(rng()),
                  n * 20, 3 - n / 40};
        for (Thing& t : things) {
            // Adding 1024 first keeps fmod's argument positive: x 1 with speed -3 becomes 1022.
            // Only the centre wraps, so corners may lie a little below 0 or above 1024.
            t.x = std::fmod(t.x + t.vx + 1024, 1024);
            t.y = std::fmod(t.y + t.vy + 1024, 1024);
            float s = t.size;
            // Starts at the point that ends the list below, so four segments close the diamond,
            // each beginning exactly where the one before ended.
            float px = t.x, py = t.y + s;
            const float pts[4][2] = {{s, 0}, {0, -s}, {-s, 0}, {0, s}};
            for (auto& p : pts) {
                float nx = t.x + p[0], ny = t.y + p[1];
                f.segments.push_back({px, py, nx, ny, 7});
                px = nx, py = ny;
            }
        }
        // None to four zero-length segments, so a frame holds 50 to 54 segments and the count
        // changes from one frame to the next.
        for (int k = 0; k < (n % 5); ++k) {
            float x = 100.0f + 13 * k + n, y = 500.0f - 7 * k;
            f.segments.push_back({x, y, x, y, 15});
        }
        float a = n * 0.1f;
        float nose[2] = {524 + 12 * std::cos(a), 524 + 12 * std::sin(a)};
        float left[2] = {524 + 9 * std::cos(a + 2.5f), 524 + 9 * std::sin(a + 2.5f)};
        f.segments.push_back({nose[0], nose[1], left[0], left[1], 12});
        f.segments.push_back({left[0], left[1], 524.3f, 524.7f, 12});
        frames.push_back(std::move(f));
    }
    return frames;
}

// The order of segments must survive too, and brightness exactly, as it is not quantised. A size
// mismatch leaves only this helper; the caller goes on with its next frame.
void expectNear(const std::vector<Segment>& got, const std::vector<Segment>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].x0, want[i].x0, kTolerance) << i;
        EXPECT_NEAR(got[i].y0, want[i].y0, kTolerance) << i;
        EXPECT_NEAR(got[i].x1, want[i].x1, kTolerance) << i;
        EXPECT_NEAR(got[i].y1, want[i].y1, kTolerance) << i;
        EXPECT_EQ(got[i].brightness, want[i].brightness) << i;
    }
}

TEST(Encode, RoundTripKeepsSegmentsWithinQuantisationAndTheOverlay) {
    auto frames = driftingFrames(200, 7);
    FrameEncoder enc;
    std::string data;
    enc.reset(data);
    for (const Frame& f : frames) enc.encode(f.info, f.segments, data);

    FrameDecoder dec;
    auto in = bytesOf(data);
    FrameInfo info;
    // Reused for every frame, so next must replace the old segments rather than add to them.
    std::vector<Segment> segs;
    for (const Frame& f : frames) {
        ASSERT_EQ(dec.next(in, info, segs), FrameDecoder::Status::Frame);
        EXPECT_EQ(info, f.info);
        expectNear(segs, f.segments);
    }
    // End right after the last frame shows that the encoder wrote nothing beyond the frames.
    EXPECT_EQ(dec.next(in, info, segs), FrameDecoder::Status::End);
    // Drifting shapes come down to a few bytes a frame before any compression.
    EXPECT_LT(data.size(), frames.size() * 200);
}

TEST(Encode, RoundTripOfAServerMatch) {
    // A spinning, firing player: rocks split, shots fly, the ship turns every frame.
    Game game(1234, GameOptions{});
    FrameEncoder enc;
    std::string data;
    enc.reset(data);
    std::vector<Frame> frames;
    DisplayList list;
    for (uint32_t n = 0; n < 1500 && !game.over(); ++n) {
        Frame f;
        // Keys alternate between 0x50 and 0x52, so one key is pressed and let go in turn while the
        // others stay down.
        f.info = {game.frame(), static_cast<uint8_t>(0x50 | (n % 2 ? 0x02 : 0)), game.stats().score,
                  game.ships()};
        game.writeDisplayList(list);
        renderList(list, f.segments);
        enc.encode(f.info, f.segments, data);
        frames.push_back(std::move(f));
        // The step comes after drawing, so each frame pairs the picture with the keys that answer
        // it. The keys are read from frames.back() because f has been moved from.
        game.step(frames.back().info.keys);
    }
    FrameDecoder dec;
    auto in = bytesOf(data);
    FrameInfo info;
    std::vector<Segment> segs;
    size_t segments = 0;
    for (const Frame& f : frames) {
        ASSERT_EQ(dec.next(in, info, segs), FrameDecoder::Status::Frame);
        EXPECT_EQ(info, f.info);
        expectNear(segs, f.segments);
        segments += segs.size();
    }
    // Guards against a renderer that draws next to nothing, which would let the comparisons above
    // pass without testing much.
    EXPECT_GT(segments, frames.size() * 50);
    EXPECT_EQ(dec.next(in, info, segs), FrameDecoder::Status::End);
}

TEST(Encode, EmptyFramesAndExactPointsSurviveUnchanged) {
    FrameEncoder enc;
    std::string data;
    enc.reset(data);
    // A dot and a line on whole eighths (1023.875 is 8191/8): they come back bit for bit as long
    // as an eighth is a whole number of quantisation steps.
    std::vector<Segment> exact = {{524, 524, 524, 524, 15}, {0, 0, 1023.875f, 895.5f, 1}};
    enc.encode({5, 0x52, 1000, 2}, {}, data);
    enc.encode({6, 0x40, 1000, 2}, exact, data);
    FrameDecoder dec;
    auto in = bytesOf(data);
    FrameInfo info;
    // Starts with a leftover segment, so that the empty frame has to clear it.
    std::vector<Segment> segs = {{1, 1, 1, 1, 1}};
    ASSERT_EQ(dec.next(in, info, segs), FrameDecoder::Status::Frame);
    EXPECT_EQ(info, (FrameInfo{5, 0x52, 1000, 2}));
    EXPECT_TRUE(segs.empty());
    ASSERT_EQ(dec.next(in, info, segs), FrameDecoder::Status::Frame);
    EXPECT_EQ(segs, exact);
}

TEST(Encode, ResetStartsAStreamAfreshForALateJoiner) {
    auto frames = driftingFrames(30, 11);
    FrameEncoder first, second;
    std::string data;
    first.reset(data);
    for (int i = 0; i < 20; ++i) first.encode(frames[i].info, frames[i].segments, data);
    // A second stream that starts later is appended: its reset drops the first's dictionary.
    second.reset(data);
    for (int i = 20; i < 30; ++i) second.encode(frames[i].info, frames[i].segments, data);
    FrameDecoder dec;
    auto in = bytesOf(data);
    FrameInfo info;
    std::vector<Segment> segs;
    // One decoder reads 20 frames of the first stream and 10 of the second; the reset between them
    // must pass without a status of its own.
    for (const Frame& f : frames) {
        ASSERT_EQ(dec.next(in, info, segs), FrameDecoder::Status::Frame);
        EXPECT_EQ(info, f.info);
        expectNear(segs, f.segments);
    }
}

// The frames a decoder hands on, read from `data` to its end.
std::vector<Frame> decodeAll(const std::string& data) {
    FrameDecoder dec;
    auto in = bytesOf(data);
    std::vector<Frame> out;
    Frame f;
    while (dec.next(in, f.info, f.segments) == FrameDecoder::Status::Frame) out.push_back(f);
    // The loop ends on Bad as well as on End, so leftover bytes here, or the frame counts the
    // caller checks, reveal a stream that broke off.
    EXPECT_TRUE(in.empty());
    return out;
}

TEST(Encode, SyncBringsAFreshDecoderToWhereTheStreamIs) {
    // One encoder for all: a viewer that joins, or that missed frames, reads a sync and then
    // the very bytes every other viewer reads, and decodes them exactly as those do.
    Game game(4321, GameOptions{});
    std::vector<Frame> frames;
    DisplayList list;
    for (uint32_t n = 0; n < 600 && !game.over(); ++n) {
        Frame f;
        f.info = {game.frame(), static_cast<uint8_t>(0x50 | (n % 3 ? 0x02 : 0x08)),
                  game.stats().score, game.ships()};
        game.writeDisplayList(list);
        renderList(list, f.segments);
        frames.push_back(std::move(f));
        game.step(frames.back().info.keys);
    }
    // The joins below index up to frame 598, so the game must not end early.
    ASSERT_EQ(frames.size(), 600u);
    // Joins before, at and just past the two frames a sync can carry, one in mid-stream, and one
    // with only two frames to go.
    for (size_t join : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{97}, size_t{598}}) {
        SCOPED_TRACE(join);
        FrameEncoder enc;
        std::string all, joined;
        enc.reset(all);
        for (size_t i = 0; i < join; ++i) enc.encode(frames[i].info, frames[i].segments, all);
        // The sync goes to the joiner alone. Later frames are encoded once and appended to both
        // strings, so a sync that disturbed the encoder's state would show in the other stream.
        enc.sync(joined);
        // Joining at 1 has one earlier frame to carry, at 0 none. Joining at 97 gives 600 - 97 + 2
        // = 505 frames.
        const size_t context = std::min<size_t>(join, 2);
        for (size_t i = join; i < frames.size(); ++i) {
            std::string bytes;
            enc.encode(frames[i].info, frames[i].segments, bytes);
            all += bytes;
            joined += bytes;
        }
        const std::vector<Frame> everything = decodeAll(all);
        const std::vector<Frame> fromSync = decodeAll(joined);
        ASSERT_EQ(everything.size(), frames.size());
        ASSERT_EQ(fromSync.size(), frames.size() - join + context);
        // The sync's frames are the newest two before it, then the stream goes on unchanged.
        for (size_t k = 0; k < fromSync.size(); ++k) {
            // For a join at 97, k 0 is frame 95 and k 2 is frame 97. Comparing with the other
            // decoder's output, not the source frames, allows exact equality where quantisation
            // would need a tolerance.
            const Frame& want = everything[join - context + k];
            EXPECT_EQ(fromSync[k].info, want.info) << k;
            ASSERT_EQ(fromSync[k].segments, want.segments) << k;
        }
    }
}

TEST(Encode, MalformedDataIsReportedNeverOverrun) {
    auto frames = driftingFrames(20, 3);
    FrameEncoder enc;
    std::string data;
    enc.reset(data);
    for (const Frame& f : frames) enc.encode(f.info, f.segments, data);
    // Every truncation ends in End or Bad after the whole frames that fit.
    for (size_t cut = 0; cut < data.size(); cut += 1) {
        // Named, since the span below points into it.
        std::string part = data.substr(0, cut);
        FrameDecoder dec;
        auto in = bytesOf(part);
        FrameInfo info;
        std::vector<Segment> segs;
        FrameDecoder::Status st;
        while ((st = dec.next(in, info, segs)) == FrameDecoder::Status::Frame) {
        }
        // Stopping with End is right only when nothing is left over; a frame cut in the middle
        // must give Bad or use up the input.
        EXPECT_TRUE(in.empty() || st == FrameDecoder::Status::Bad) << cut;
    }
    // Lengths are given because the second string begins with a zero byte, which would otherwise
    // end it at once. Each must be refused on the first call.
    for (std::string bad :
         {std::string("\x07", 1), std::string("\x00\x02\x00\x40\x00\x00\x01\x05", 8),
          std::string("\x01\xff\xff\xff\x7f", 5)}) {
        FrameDecoder dec;
        auto in = bytesOf(bad);
        FrameInfo info;
        std::vector<Segment> segs;
        EXPECT_EQ(dec.next(in, info, segs), FrameDecoder::Status::Bad);
    }
}

TEST(Encode, Base64MatchesTheStandardAlphabetAndPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    // Lengths 0 to 6 meet each remainder of three twice: one byte over takes two pads, two bytes
    // over take one.
    for (auto [in, out] : cases) EXPECT_EQ(base64Encode(bytesOf(in)), out) << in;
    // Splits into the six-bit values 63, 63, 59, 59, which tells '/' from the URL alphabet's '_'
    // and shows bytes above 0x7F are not sign-extended.
    const uint8_t high[] = {0xFF, 0xFE, 0xFB};
    EXPECT_EQ(base64Encode(high), "//77");
}

}  // namespace
}  // namespace fels::view
