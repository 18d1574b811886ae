// The recording format on its own: what is written reads back, compactly, and damaged files
// are refused with a reason rather than misread.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include "server/record/recording.h"

namespace fels {
namespace {

// Builds a datagram with a list of usedBytes patterned bytes, zeros up to 1024, then the number
// and the ping. usedBytes must not exceed 1024, or the pattern runs into those two. The pattern
// itself is zero at some places (73 * 7 + 1 = 512), so a test that counts stored bytes needs a
// length whose last byte is not zero: 200 ends in 114.
FrameDatagram frameWith(uint8_t number, uint8_t ping, size_t usedBytes) {
    FrameDatagram d{};
    for (size_t i = 0; i < usedBytes; ++i) d[i] = static_cast<uint8_t>(i * 7 + 1);
    d[1024] = number;
    d[1025] = ping;
    return d;
}

// The numeric fields all differ from one another, so two of them written or read in the wrong
// order make the header comparison fail. The version keeps its default.
RecordingHeader sampleHeader() {
    RecordingHeader h;
    h.lockstep = false;
    h.continueAfterGameOver = true;
    h.baseline = true;
    h.seed = 0xfedcba9876543210ULL;
    h.frameLimit = 18000;
    h.fpsMilli = 59940;
    h.dropPpm = 1;
    h.dupPpm = 500000;
    h.swapPpm = 1000000;
    h.keysDelayFrames = 3;
    h.lateMs = 1000;
    h.abortMs = 10000;
    h.latencyFrames = 4;
    return h;
}

TEST(Recording, EveryRecordKindReadsBackAsWritten) {
    RecordingWriter w;
    w.header(sampleHeader());
    // A full list and an empty one are the two ends of the length range; the numbers 0 and 255 are
    // the ends of the number byte.
    const FrameDatagram full = frameWith(0, 1, 1024);
    const FrameDatagram empty = frameWith(255, 0, 0);
    FrameDatagram inner = frameWith(7, 9, 300);
    inner[100] = 0;  // zeros inside the list stay
    w.keysReceived(0x40, 1);
    w.frameSent(full);
    w.nameReceived("felsbot");
    w.frameDropped(inner);
    w.frameSent(empty);
    w.keysReceived(0x52, 255);
    w.nameReceived(std::string(40, 'x'));  // cut to 32
    w.end(3, EndReason::PlayerExited);

    RecordingReader r;
    std::string error;
    ASSERT_TRUE(r.openBytes(w.bytes(), error)) << error;
    EXPECT_EQ(r.header(), sampleHeader());
    Record rec;
    // The ASSERTs leave only this lambda, not the test, so after a failure the checks that follow
    // still run on whatever rec holds.
    auto expectNext = [&](RecordKind kind) {
        ASSERT_TRUE(r.next(rec)) << r.error();
        ASSERT_EQ(rec.kind, kind);
    };
    expectNext(RecordKind::KeysReceived);
    EXPECT_EQ(rec.keys, 0x40);
    EXPECT_EQ(rec.ping, 1);
    expectNext(RecordKind::FrameSent);
    EXPECT_EQ(rec.frame, full);
    expectNext(RecordKind::NameReceived);
    EXPECT_EQ(rec.name, "felsbot");
    expectNext(RecordKind::FrameDropped);
    EXPECT_EQ(rec.frame, inner);
    expectNext(RecordKind::FrameSent);
    EXPECT_EQ(rec.frame, empty);
    expectNext(RecordKind::KeysReceived);
    EXPECT_EQ(rec.keys, 0x52);
    EXPECT_EQ(rec.ping, 255);
    expectNext(RecordKind::NameReceived);
    EXPECT_EQ(rec.name, std::string(32, 'x'));
    // complete() turns true only once the End record itself has been read, not when the records
    // before it are used up.
    EXPECT_FALSE(r.complete());
    expectNext(RecordKind::End);
    EXPECT_EQ(rec.framesPlayed, 3u);
    EXPECT_EQ(rec.endReason, EndReason::PlayerExited);
    EXPECT_TRUE(r.complete());
    // After a proper end next() returns false and leaves the error empty; that empty error is what
    // sets it apart from damage.
    EXPECT_FALSE(r.next(rec));
    EXPECT_EQ(r.error(), "");
}

TEST(Recording, FramesAreStoredWithoutTheirTrailingZeros) {
    RecordingWriter w;
    w.header({});
    const size_t before = w.bytes().size();
    w.frameSent(frameWith(1, 2, 200));
    // One byte of kind, two of length, the 200 list bytes up to the last non-zero one, then number
    // and ping.
    EXPECT_EQ(w.bytes().size() - before, 1 + 2 + 200 + 2);
}

TEST(Recording, DamagedDataIsRefusedWithAReason) {
    RecordingWriter w;
    w.header({});
    w.frameSent(frameWith(1, 2, 50));
    w.keysReceived(0x40, 3);
    w.end(1, EndReason::FrameLimit);
    // The cases below patch this layout: the header, a frame record of 1 + 2 + 50 + 2 = 55 bytes,
    // a keys record of three bytes, and the End record.
    const std::vector<uint8_t> good = w.bytes();
    std::string error;
    RecordingReader r;
    Record rec;

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // Tells which call has to refuse: openBytes() when true, otherwise a later next().
        bool headerFails;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, true});
    cases.push_back({"short header", {good.begin(), good.begin() + 20}, true});
    auto badMagic = good;
    badMagic[0] = 'F';
    cases.push_back({"bad magic", badMagic, true});
    auto badVersion = good;
    // Byte 8 holds the version; 1 and 2 are readable, so 3 is the first unknown one.
    badVersion[8] = 3;
    cases.push_back({"unknown version", badVersion, true});
    auto unknownKind = good;
    unknownKind[kRecordingHeaderBytes] = 9;
    cases.push_back({"unknown kind", unknownKind, false});
    auto tooLong = good;
    // The length is stored low byte first. The 50 at offset 1 stays, and 0x10 in the high byte
    // adds 16 * 256, far beyond the 1024 bytes of a list.
    tooLong[kRecordingHeaderBytes + 2] = 0x10;  // L = 4096 + 50
    cases.push_back({"frame longer than a list", tooLong, false});
    // 80 has to fall behind the header and inside the 55 bytes of the frame record; a header of
    // another size may need another cut.
    cases.push_back({"cut inside a frame", {good.begin(), good.begin() + 80}, false});
    cases.push_back({"cut inside the end", {good.begin(), good.end() - 2}, false});
    // The three added bytes are a well-formed keys record, so what is refused here is its place
    // after the End record, not its content.
    auto afterEnd = good;
    afterEnd.push_back(2);
    afterEnd.push_back(0x40);
    afterEnd.push_back(4);
    cases.push_back({"data after the end", afterEnd, false});
    auto badReason = good;
    // The end reason is the last byte of the End record, and so of the file.
    badReason.back() = 17;
    cases.push_back({"unknown end reason", badReason, false});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a message from an earlier case could pass for the reason of this one.
        error.clear();
        const bool opened = r.openBytes(c.bytes, error);
        EXPECT_EQ(opened, !c.headerFails);
        if (!opened) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        // next() returns false at damage as well as at the end, so the loop stops either way and
        // only error() tells which it was.
        while (r.next(rec)) {
        }
        EXPECT_FALSE(r.error().empty());
    }
}

// A file of version 1 has the same header without the latency; it reads with latency 0 and
// the same records.
TEST(Recording, VersionOneFilesStillRead) {
    RecordingWriter w;
    RecordingHeader h = sampleHeader();
    w.header(h);
    w.keysReceived(0x40, 1);
    w.frameSent(frameWith(0, 1, 300));
    w.end(1, EndReason::FrameLimit);
    std::vector<uint8_t> v1 = w.bytes();
    v1[8] = 1;
    // The latency is the last header field, so cutting the bytes between the two header sizes
    // leaves the older layout, with the records following directly.
    v1.erase(v1.begin() + kRecordingVersion1HeaderBytes, v1.begin() + kRecordingHeaderBytes);

    RecordingReader r;
    std::string error;
    ASSERT_TRUE(r.openBytes(v1, error)) << error;
    h.version = kRecordingVersion1;
    h.latencyFrames = 0;
    EXPECT_EQ(r.header(), h);
    Record rec;
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.kind, RecordKind::KeysReceived);
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.kind, RecordKind::FrameSent);
    EXPECT_EQ(rec.frame, frameWith(0, 1, 300));
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.kind, RecordKind::End);
    EXPECT_FALSE(r.next(rec));
    EXPECT_TRUE(r.complete());
    EXPECT_TRUE(r.error().empty());

    // Shorter than its own header: refused, as a version 2 one is at 55 bytes.
    EXPECT_FALSE(r.openBytes({v1.begin(), v1.begin() + 51}, error));
    auto v2 = w.bytes();
    EXPECT_FALSE(r.openBytes({v2.begin(), v2.begin() + 55}, error));
}

TEST(Recording, FilesRoundTripAndOpenErrorsNameThePath) {
    // The process id keeps test runs at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("fels_rec_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "m.rec").string();
    std::string error;
    {
        // Each of the 200 frame records takes 1 + 2 + 1000 + 2 = 1005 bytes, about 200 kB
        // together. The block ends the writer's life before the file is read.
        RecordingWriter w;
        ASSERT_TRUE(w.open(path, error)) << error;
        w.header(sampleHeader());
        // More than one flush of the write buffer.
        for (int i = 0; i < 200; ++i) w.frameSent(frameWith(static_cast<uint8_t>(i), 1, 1000));
        w.end(200, EndReason::FrameLimit);
        ASSERT_TRUE(w.finish(error)) << error;
    }
    RecordingReader r;
    ASSERT_TRUE(r.openFile(path, error)) << error;
    Record rec;
    int frames = 0;
    while (r.next(rec)) {
        if (rec.kind == RecordKind::FrameSent) {
            // The number is one byte and starts again at 0 after 255, so frame 256 carries 0;
            // hence the mask.
            EXPECT_EQ(rec.frame[1024], frames++ & 0xff);
        }
    }
    EXPECT_EQ(frames, 200);
    EXPECT_TRUE(r.complete());

    RecordingWriter bad;
    // The parent directories do not exist, so open() has to fail, and its message must contain the
    // path.
    EXPECT_FALSE(bad.open((dir / "no" / "such" / "dir.rec").string(), error));
    EXPECT_NE(error.find("no/such/dir.rec"), std::string::npos) << error;
    EXPECT_FALSE(r.openFile((dir / "missing.rec").string(), error));
    EXPECT_NE(error.find("missing.rec"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fels
