// Match recordings: the frame datagrams a server sent and the keys datagrams it received, in
// order. The byte layout is documented in README.md beside this file. No sockets, no game:
// viewers and player-side benchmarks read recordings with RecordingReader.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/display_list.h"

namespace fels {

// Version 2 added the latency to the header; version 1 files, without it, are still read.
inline constexpr uint16_t kRecordingVersion = 2;
inline constexpr size_t kRecordingHeaderBytes = 56;
inline constexpr uint16_t kRecordingVersion1 = 1;
inline constexpr size_t kRecordingVersion1HeaderBytes = 52;
// The size of the header of a recording of `version` (one that a reader knows).
constexpr size_t recordingHeaderBytes(uint16_t version) {
    return version == kRecordingVersion1 ? kRecordingVersion1HeaderBytes : kRecordingHeaderBytes;
}
inline constexpr size_t kRecordedListBytes = list::kDisplayListBytes;
inline constexpr size_t kRecordedFrameBytes = kRecordedListBytes + 2;  // then frame number, ping
inline constexpr size_t kRecordedNameMaxBytes = 32;

using FrameDatagram = std::array<uint8_t, kRecordedFrameBytes>;

struct RecordingHeader {
    uint16_t version = kRecordingVersion;
    bool lockstep = true;
    bool continueAfterGameOver = false;
    bool baseline = false;
    uint64_t seed = 0;
    uint32_t frameLimit = 0;
    uint32_t fpsMilli = 0;  // frames per second × 1000; 0 in lockstep
    uint32_t dropPpm = 0;   // fault probabilities in parts per million
    uint32_t dupPpm = 0;
    uint32_t swapPpm = 0;
    uint32_t keysDelayFrames = 0;
    uint32_t lateMs = 0;
    uint32_t abortMs = 0;
    uint32_t latencyFrames = 0;  // --latency; 0 in version 1 files

    bool operator==(const RecordingHeader&) const = default;
};

enum class RecordKind : uint8_t {
    FrameSent = 1,
    KeysReceived = 2,
    FrameDropped = 3,
    NameReceived = 4,
    End = 5,
};

// Why a match ended, as stored in the end record.
enum class EndReason : uint8_t {
    FrameLimit = 0,
    GameOver = 1,
    PlayerSilent = 2,
    PlayerExited = 3,
    Interrupted = 4,
};

struct Record {
    RecordKind kind = RecordKind::End;
    FrameDatagram frame{};                        // FrameSent, FrameDropped
    uint8_t keys = 0;                             // KeysReceived
    uint8_t ping = 0;                             // KeysReceived
    std::string name;                             // NameReceived
    uint32_t framesPlayed = 0;                    // End
    EndReason endReason = EndReason::FrameLimit;  // End
};

// Writes a recording to a file, or only into memory when opened without a path. Write errors
// are kept and reported by finish(), so the match loop never has to stop for them.
class RecordingWriter {
  public:
    RecordingWriter() = default;
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Creates or truncates the file. False with a message in `error` when it cannot.
    bool open(const std::string& path, std::string& error);
    // Writes to `file`, which the writer then owns and closes in finish(); `name` says where
    // it goes in messages.
    void attach(std::FILE* file, std::string name);

    void header(const RecordingHeader& header);
    void frameSent(std::span<const uint8_t, kRecordedFrameBytes> datagram);
    void frameDropped(std::span<const uint8_t, kRecordedFrameBytes> datagram);
    void keysReceived(uint8_t keys, uint8_t ping);
    void nameReceived(std::string_view name);  // cut to 32 bytes
    void end(uint32_t framesPlayed, EndReason reason);

    // Writes out what is buffered. False once any write failed; error() says why.
    bool flush();
    // Flushes and closes the file. False with a message when anything failed on the way.
    bool finish(std::string& error);
    // The first write failure, with its reason; empty while all is well.
    const std::string& error() const { return error_; }

    // Everything written so far that is not yet flushed to the file; in memory-only mode the
    // whole recording.
    const std::vector<uint8_t>& bytes() const { return buffer_; }

  private:
    void frame(RecordKind kind, std::span<const uint8_t, kRecordedFrameBytes> datagram);
    void flushIfFull();

    std::FILE* file_ = nullptr;
    std::string path_;
    std::string error_;
    std::vector<uint8_t> buffer_;
};

// Reads a recording record by record, from a file in bounded pieces (a recording is never
// read whole into memory) or from bytes in memory. next() yields the records in order; it
// returns false at the end of the data or at the first malformed record, which error() then
// describes.
class RecordingReader {
  public:
    // Bytes read from a file at a time; the reader holds at most this much of it.
    static constexpr size_t kChunkBytes = 64 * 1024;
    // The longest record: a frame (kind, u16 length, the list, frame number and ping).
    static constexpr size_t kMaxRecordBytes = 3 + kRecordedListBytes + 2;

    // `chunkBytes` (at least kMaxRecordBytes) is what is read from a file at a time.
    explicit RecordingReader(size_t chunkBytes = kChunkBytes);
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    // Opens `path` and reads and checks its header, and nothing more. Refuses, with a message
    // that names the path, what is not a regular file (a directory, a FIFO, a device) before
    // reading from it, so that neither a FIFO nor an endless device can hold it up.
    bool openFile(const std::string& path, std::string& error);
    bool openBytes(std::vector<uint8_t> bytes, std::string& error);

    const RecordingHeader& header() const { return header_; }
    bool next(Record& out);
    // Empty unless next() stopped at malformed data or a read error.
    const std::string& error() const { return error_; }
    // True once the end record has been read.
    bool complete() const { return complete_; }

  private:
    void reset();
    void close();
    // Makes at least `n` unread bytes available if the data holds them; returns how many are.
    size_t fill(size_t n);
    const uint8_t* at() const { return buffer_.data() + begin_; }
    void consume(size_t n);
    bool readHeader(std::string& error);
    bool fail(const std::string& message);

    size_t chunkBytes_;
    int fd_ = -1;                  // the file being read; -1 for bytes in memory
    std::vector<uint8_t> buffer_;  // unread data is buffer_[begin_, end_)
    size_t begin_ = 0;
    size_t end_ = 0;
    uint64_t offset_ = 0;  // position in the recording of buffer_[begin_]
    bool eof_ = false;
    std::string readError_;
    RecordingHeader header_;
    std::string error_;
    bool complete_ = false;
};

}  // namespace fels
