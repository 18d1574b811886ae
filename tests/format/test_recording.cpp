// The recording format on its own: what is written reads back, compactly, and damaged files
// are refused with a reason rather than misread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "format/recording.h"
#include "tests/support/scratch_dir.h"

namespace fels {
namespace {

// Fills the list with a pattern that has no long run of zeros: byte i is i * 7 + 1 modulo 256,
// which is zero at 73, 329 and so on. The last used byte decides the stored length, so a usedBytes
// of 74 would end in a zero and store 73 bytes; 50, 200, 300, 1000 and 1024 all end in a nonzero
// byte.
FrameDatagram frameWith(uint8_t number, uint8_t ping, size_t usedBytes) {
    FrameDatagram d{};
    for (size_t i = 0; i < usedBytes; ++i) d[i] = static_cast<uint8_t>(i * 7 + 1);
    d[1024] = number;
    d[1025] = ping;
    return d;
}

// Neighbouring fields get different values, so two that were swapped in the file would fail the
// comparison. The seed uses all 64 bits, so losing its upper half would show too. The version
// stays at its default, which the version 1 test has to replace.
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

// Without a call to open the writer is read back through bytes(), so no file is involved here.
TEST(Recording, EveryRecordKindReadsBackAsWritten) {
    RecordingWriter w;
    w.header(sampleHeader());
    const FrameDatagram full = frameWith(0, 1, 1024);
    // An all-zero list is the shortest case, with nothing left after trimming. The number 255 and
    // ping 0 must still come back, as they are not part of the trimmed list.
    const FrameDatagram empty = frameWith(255, 0, 0);
    // Byte 299 is 299 * 7 + 1 = 2094, which is 46 modulo 256, so the list ends exactly at its
    // 300th byte.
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
    // ASSERT in a lambda returns from the lambda only: after a failure here the test is marked
    // failed, but the checks that follow still run on whatever rec holds.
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
    // Having read every other record is not enough: the recording counts as complete only once the
    // End record itself has been handed out.
    EXPECT_FALSE(r.complete());
    expectNext(RecordKind::End);
    EXPECT_EQ(rec.framesPlayed, 3u);
    EXPECT_EQ(rec.endReason, EndReason::PlayerExited);
    EXPECT_TRUE(r.complete());
    // next returns false both at the proper end and on damage; the empty error text is what tells
    // the two apart.
    EXPECT_FALSE(r.next(rec));
    EXPECT_EQ(r.error(), "");
}

TEST(Recording, FramesAreStoredWithoutTheirTrailingZeros) {
    RecordingWriter w;
    w.header({});
    // The size is taken after the header, so that the difference below is the frame record alone.
    const size_t before = w.bytes().size();
    w.frameSent(frameWith(1, 2, 200));
    // One kind byte, two length bytes, 200 list bytes, then the frame number and the ping: 205
    // bytes instead of the 1029 that a full list of 1024 would take.
    EXPECT_EQ(w.bytes().size() - before, 1 + 2 + 200 + 2);
}

// Each case changes one thing in the same good recording. Damage in the header must make openBytes
// fail; damage in the records lets it succeed and must surface through next and error().
TEST(Recording, DamagedDataIsRefusedWithAReason) {
    RecordingWriter w;
    w.header({});
    w.frameSent(frameWith(1, 2, 50));
    w.keysReceived(0x40, 3);
    w.end(1, EndReason::FrameLimit);
    const std::vector<uint8_t> good = w.bytes();
    std::string error;
    RecordingReader r;
    Record rec;

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // True when openBytes itself must refuse the bytes, false when the fault is found only
        // while reading records.
        bool headerFails;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, true});
    cases.push_back({"short header", {good.begin(), good.begin() + 20}, true});
    auto badMagic = good;
    badMagic[0] = 'F';
    cases.push_back({"bad magic", badMagic, true});
    auto badVersion = good;
    // Byte 8 is where the version begins, right after the magic; the version 1 test writes a 1 in
    // the same place.
    badVersion[8] = 3;
    cases.push_back({"unknown version", badVersion, true});
    auto unknownKind = good;
    // The first byte after the header is the kind of the first record, here the frame.
    unknownKind[kRecordingHeaderBytes] = 9;
    cases.push_back({"unknown kind", unknownKind, false});
    auto tooLong = good;
    // The length is stored low byte first, so this byte counts 256s: 0x10 * 256 + 50 = 4146, more
    // than the 1024 bytes of a display list.
    tooLong[kRecordingHeaderBytes + 2] = 0x10;  // L = 4096 + 50
    cases.push_back({"frame longer than a list", tooLong, false});
    cases.push_back({"cut inside a frame", {good.begin(), good.begin() + 80}, false});
    // The kind byte of the End record is still there but its last byte, the reason, is gone, so
    // the reader must not take the record as a finished one.
    cases.push_back({"cut inside the end", {good.begin(), good.end() - 2}, false});
    // End has to be the last record: the reader must look past it and report further bytes instead
    // of stopping quietly.
    auto afterEnd = good;
    afterEnd.push_back(2);
    afterEnd.push_back(0x40);
    afterEnd.push_back(4);
    cases.push_back({"data after the end", afterEnd, false});
    auto badReason = good;
    // The end reason is the final byte of the recording.
    badReason.back() = 17;
    cases.push_back({"unknown end reason", badReason, false});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, text left by an earlier case could satisfy the check that a refusal gives
        // a reason.
        error.clear();
        // One reader serves all cases, so opening must replace whatever state the case before left
        // in it.
        const bool opened = r.openBytes(c.bytes, error);
        EXPECT_EQ(opened, !c.headerFails);
        if (!opened) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        // Records ahead of the damage may still be handed out; the loop runs until next refuses,
        // and the reason is checked after it.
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
    // Takes out the bytes by which the current header is longer, so the records follow the shorter
    // header directly, as they do in a version 1 file.
    v1.erase(v1.begin() + kRecordingVersion1HeaderBytes, v1.begin() + kRecordingHeaderBytes);

    RecordingReader r;
    std::string error;
    ASSERT_TRUE(r.openBytes(v1, error)) << error;
    // The expected header is the written one with the two fields that must differ: the reader
    // reports the file's own version and fills in 0 for the latency.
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
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("fels_rec_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "m.rec").string();
    std::string error;
    {
        // The 200 frames take 1 + 2 + 1000 + 2 bytes each, 201000 bytes in all.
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
            // The frame number is a single byte, hence the mask. The macro evaluates its argument
            // once, so the increment inside counts each frame once.
            EXPECT_EQ(rec.frame[1024], frames++ & 0xff);
        }
    }
    EXPECT_EQ(frames, 200);
    EXPECT_TRUE(r.complete());

    RecordingWriter bad;
    // The parent directories do not exist and open must fail rather than create them.
    EXPECT_FALSE(bad.open((dir / "no" / "such" / "dir.rec").string(), error));
    EXPECT_NE(error.find("no/such/dir.rec"), std::string::npos) << error;
    EXPECT_FALSE(r.openFile((dir / "missing.rec").string(), error));
    EXPECT_NE(error.find("missing.rec"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

// Bytes this process has read through read() so far (/proc/self/io "rchar").
uint64_t bytesReadSoFar() {
    // Reading this file counts as well, so a later call's value includes the text read here; the
    // tightest bounds in the test below leave 4096 bytes of room beyond one chunk.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

class RecordingFile : public test::ScratchDirTest {
  protected:
    std::string path(const char* name) const { return file(name).string(); }
};

TEST_F(RecordingFile, TheHeaderIsCheckedBeforeMoreIsReadAndRecordsComeInBoundedPieces) {
    // A large file of zeros (sparse: it takes no room on disk) is refused after its header.
    const std::string zeros = path("zeros.rec");
    {
        // The file is made with plain system calls, since the writer could not produce one without
        // a valid header.
        const int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extends the file to 256 MiB without writing a byte.
        ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
        ::close(fd);
    }
    std::string error;
    RecordingReader r;
    uint64_t before = bytesReadSoFar();
    EXPECT_FALSE(r.openFile(zeros, error));
    EXPECT_NE(error.find("not a match recording"), std::string::npos) << error;
    // A reader that loaded the whole file before checking it would have counted 256 MiB here.
    EXPECT_LE(bytesReadSoFar() - before, RecordingReader::kChunkBytes + 4096);

    // A recording of a few megabytes is read piece by piece as the records are asked for, and
    // gives the same records as the same bytes read from memory.
    const std::string rec = path("long.rec");
    std::vector<uint8_t> bytes;
    {
        RecordingWriter w;
        ASSERT_TRUE(w.open(rec, error)) << error;
        w.header(sampleHeader());
        for (int i = 0; i < 3000; ++i) {
            // List lengths run over 1 to 1024 in a scattered order (1, 38, 75, ...), so the
            // boundaries between pieces fall at many different places inside records.
            w.frameSent(frameWith(static_cast<uint8_t>(i), 1, 1 + (i * 37) % 1024));
            w.keysReceived(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 3));
            if (i % 500 == 0) w.nameReceived("name " + std::to_string(i));
        }
        w.end(3000, EndReason::GameOver);
        ASSERT_TRUE(w.finish(error)) << error;
        std::ifstream in(rec, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The bounds below mean something only if the file is many pieces long.
        ASSERT_GT(bytes.size(), 20 * RecordingReader::kChunkBytes);
    }
    RecordingReader fromMemory;
    ASSERT_TRUE(fromMemory.openBytes(bytes, error)) << error;
    // Taken anew, because the stream above has just read the whole file and that must not be
    // charged to the reader.
    before = bytesReadSoFar();
    ASSERT_TRUE(r.openFile(rec, error)) << error;
    EXPECT_LE(bytesReadSoFar() - before, RecordingReader::kChunkBytes + 4096);
    EXPECT_EQ(r.header(), sampleHeader());
    Record a, b;
    size_t records = 0;
    while (fromMemory.next(a)) {
        // The reader in memory leads; the one on the file must have a matching record for every
        // one of its records, and none left over after the loop.
        ASSERT_TRUE(r.next(b)) << "record " << records << ": " << r.error();
        ASSERT_EQ(a.kind, b.kind) << records;
        EXPECT_EQ(a.frame, b.frame) << records;
        EXPECT_EQ(a.keys, b.keys) << records;
        EXPECT_EQ(a.ping, b.ping) << records;
        EXPECT_EQ(a.name, b.name) << records;
        ++records;
        // Never far ahead of the records handed out.
        if (records % 1000 == 0) {
            // The bound is about the share of the file that the records so far make up, plus two
            // pieces: after 3000 records, about half the file. Multiplying before dividing keeps
            // the integer division from rounding the share to zero.
            EXPECT_LE(bytesReadSoFar() - before,
                      bytes.size() * records / 6001 + 2 * RecordingReader::kChunkBytes);
        }
    }
    EXPECT_FALSE(r.next(b));
    EXPECT_TRUE(r.complete());
    EXPECT_TRUE(r.error().empty()) << r.error();
    // 3000 frames and 3000 key records, 6 names (at i = 0, 500, ..., 2500) and the End record make
    // 6007.
    EXPECT_EQ(records, 3000u * 2 + 6 + 1);

    // Cut inside a record past the first piece: read up to there, with the byte it stopped at.
    const size_t cut = 5 * RecordingReader::kChunkBytes + 7;
    ASSERT_EQ(::truncate(rec.c_str(), static_cast<off_t>(cut)), 0);
    // Opening still succeeds, as the header is whole and the cut lies far behind it.
    ASSERT_TRUE(r.openFile(rec, error)) << error;
    while (r.next(b)) {
    }
    EXPECT_FALSE(r.complete());
    EXPECT_NE(r.error().find("truncated"), std::string::npos) << r.error();
}

TEST_F(RecordingFile, WhatIsNotARegularFileIsRefusedBeforeAnythingIsRead) {
    std::string error;
    RecordingReader r;

    // A FIFO without a writer: opening it for reading alone would wait for one for ever.
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The open runs on a thread of its own, so that one that blocks becomes a failure after ten
    // seconds and not a test that hangs.
    auto opened = std::async(std::launch::async, [&] {
        std::string e;
        RecordingReader fifoReader;
        const bool ok = fifoReader.openFile(fifo, e);
        return std::make_pair(ok, e);
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "opening a FIFO waited for a writer";
        // A writer appearing lets a blocked open return; without it the get() below would wait for
        // ever. With O_NONBLOCK this open fails at once if nobody is reading.
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
        if (w >= 0) ::close(w);
    }
    const auto [ok, fifoError] = opened.get();
    EXPECT_FALSE(ok);
    EXPECT_NE(fifoError.find("FIFO"), std::string::npos) << fifoError;
    EXPECT_NE(fifoError.find(fifo), std::string::npos) << fifoError;

    struct Case {
        std::string path;
        const char* reason;
    };
    // Opening /dev/null for reading works and gives no bytes, so only a look at the file's type
    // can produce the reason expected here.
    for (const Case& c : {Case{dir_.string(), "directory"}, Case{"/dev/null", "device"}}) {
        EXPECT_FALSE(r.openFile(c.path, error)) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace fels
