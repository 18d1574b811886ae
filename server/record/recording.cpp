/*
 * Turns a match into a compact byte stream and parses such a stream back into records. The writer
 * appends a header and then tagged records to a memory buffer, which goes to the file in large
 * blocks, so the header must be written before the first record and finish() must run last to push
 * out the tail. The reader takes the whole recording into memory, checks the header, then hands
 * out one record per next() call. Both sides keep the first failure in a member instead of
 * throwing, and the field order and widths used by one must match the other exactly.
 */
#include "server/record/recording.h"

#include <cerrno>
#include <cstring>

namespace fels {

namespace {

constexpr char kMagic[8] = {'f', 'e', 'l', 's', 'r', 'e', 'c', '\0'};
constexpr size_t kFlushBytes = 64 * 1024;

// These bits are stored in the file, so changing one alters the meaning of recordings that already
// exist.
constexpr uint16_t kFlagLockstep = 0x01;
constexpr uint16_t kFlagContinue = 0x02;
constexpr uint16_t kFlagBaseline = 0x04;

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Inverse of the put functions, for at most 8 bytes. Each byte is widened before the shift, since
// shifting a promoted int by 32 or more would be undefined.
uint64_t get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

RecordingWriter::~RecordingWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

bool RecordingWriter::open(const std::string& path, std::string& error) {
    // "e": the descriptor is not inherited by a player started with --run-player.
    file_ = std::fopen(path.c_str(), "wbe");
    if (file_ == nullptr) {
        error = "cannot write recording " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    return true;
}

// The writer takes over the stream: finish() or the destructor closes it.
void RecordingWriter::attach(std::FILE* file, std::string name) {
    file_ = file;
    path_ = std::move(name);
}

// The order here fixes the offsets openBytes() reads: magic at 0, version at 8, flags at 10, seed
// at 12, then nine 32-bit fields from 20 to 55. The header only enters the buffer and reaches the
// file with a later flush.
void RecordingWriter::header(const RecordingHeader& h) {
    buffer_.insert(buffer_.end(), kMagic, kMagic + sizeof kMagic);
    put16(buffer_, h.version);
    uint16_t flags = 0;
    if (h.lockstep) flags |= kFlagLockstep;
    if (h.continueAfterGameOver) flags |= kFlagContinue;
    if (h.baseline) flags |= kFlagBaseline;
    put16(buffer_, flags);
    put64(buffer_, h.seed);
    put32(buffer_, h.frameLimit);
    put32(buffer_, h.fpsMilli);
    put32(buffer_, h.dropPpm);
    put32(buffer_, h.dupPpm);
    put32(buffer_, h.swapPpm);
    put32(buffer_, h.keysDelayFrames);
    put32(buffer_, h.lateMs);
    put32(buffer_, h.abortMs);
    put32(buffer_, h.latencyFrames);
}

void RecordingWriter::frame(RecordKind kind, std::span<const uint8_t, kRecordedFrameBytes> d) {
    // Trailing zeros of the list part are dropped and the reader puts them back. If the last
    // nonzero byte is at index 99, used is 100 and the record takes 1 + 2 + 100 + 2 = 105 bytes.
    // The two bytes after the list are stored even when zero.
    size_t used = kRecordedListBytes;
    while (used > 0 && d[used - 1] == 0) --used;
    buffer_.push_back(static_cast<uint8_t>(kind));
    put16(buffer_, static_cast<uint16_t>(used));
    buffer_.insert(buffer_.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(used));
    buffer_.push_back(d[kRecordedListBytes]);
    buffer_.push_back(d[kRecordedListBytes + 1]);
    flushIfFull();
}

void RecordingWriter::frameSent(std::span<const uint8_t, kRecordedFrameBytes> datagram) {
    frame(RecordKind::FrameSent, datagram);
}

void RecordingWriter::frameDropped(std::span<const uint8_t, kRecordedFrameBytes> datagram) {
    frame(RecordKind::FrameDropped, datagram);
}

void RecordingWriter::keysReceived(uint8_t keys, uint8_t ping) {
    buffer_.push_back(static_cast<uint8_t>(RecordKind::KeysReceived));
    buffer_.push_back(keys);
    buffer_.push_back(ping);
    flushIfFull();
}

void RecordingWriter::nameReceived(std::string_view name) {
    // The length must fit its single byte, and the reader rejects a name above this limit, so a
    // longer one is cut rather than refused.
    if (name.size() > kRecordedNameMaxBytes) name = name.substr(0, kRecordedNameMaxBytes);
    buffer_.push_back(static_cast<uint8_t>(RecordKind::NameReceived));
    buffer_.push_back(static_cast<uint8_t>(name.size()));
    buffer_.insert(buffer_.end(), name.begin(), name.end());
    flushIfFull();
}

void RecordingWriter::end(uint32_t framesPlayed, EndReason reason) {
    buffer_.push_back(static_cast<uint8_t>(RecordKind::End));
    put32(buffer_, framesPlayed);
    buffer_.push_back(static_cast<uint8_t>(reason));
    flushIfFull();
}

// Without a file nothing is flushed and the buffer just grows. The check follows a complete
// record, so the buffer may pass the threshold by part of one.
void RecordingWriter::flushIfFull() {
    if (file_ != nullptr && buffer_.size() >= kFlushBytes) flush();
}

bool RecordingWriter::flush() {
    if (file_ == nullptr || buffer_.empty()) return error_.empty();
    // After a first failure nothing more is written, which keeps the original message and avoids
    // adding records behind a gap.
    if (error_.empty() &&
        (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size() ||
         std::fflush(file_) != 0))
        error_ = "cannot write recording " + path_ + ": " + std::strerror(errno);
    // Cleared even on failure, so that a long match with a full disk does not pile up memory.
    buffer_.clear();
    return error_.empty();
}

bool RecordingWriter::finish(std::string& error) {
    if (file_ == nullptr) return true;
    flush();
    // Closing can itself report a write error, so its result counts too, but an earlier error
    // takes precedence.
    if (std::fclose(file_) != 0 && error_.empty())
        error_ = "cannot write recording " + path_ + ": " + std::strerror(errno);
    // Keeps the destructor from closing the stream a second time.
    file_ = nullptr;
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    return true;
}

bool RecordingReader::openFile(const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) {
        error = "cannot read recording " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[64 * 1024];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end of the file and on an error; only this flag tells them
    // apart, and it must be read before the stream is closed.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = "cannot read recording " + path;
        return false;
    }
    if (!openBytes(std::move(bytes), error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool RecordingReader::openBytes(std::vector<uint8_t> bytes, std::string& error) {
    bytes_ = std::move(bytes);
    pos_ = 0;
    error_.clear();
    complete_ = false;
    // The version field comes right after the magic in every version.
    if (bytes_.size() < sizeof kMagic + 2 ||
        std::memcmp(bytes_.data(), kMagic, sizeof kMagic) != 0) {
        error = "not a match recording";
        return false;
    }
    const uint8_t* p = bytes_.data();
    RecordingHeader h;
    h.version = static_cast<uint16_t>(get(p + 8, 2));
    if (h.version != kRecordingVersion && h.version != kRecordingVersion1) {
        error = "recording format version " + std::to_string(h.version) + " is not known";
        return false;
    }
    // The version 1 header lacks the final latencyFrames field, so the size to check and the start
    // of the records depend on the version.
    const size_t headerBytes =
        h.version == kRecordingVersion1 ? kRecordingVersion1HeaderBytes : kRecordingHeaderBytes;
    if (bytes_.size() < headerBytes) {
        error = "not a match recording";
        return false;
    }
    const auto flags = static_cast<uint16_t>(get(p + 10, 2));
    h.lockstep = (flags & kFlagLockstep) != 0;
    h.continueAfterGameOver = (flags & kFlagContinue) != 0;
    h.baseline = (flags & kFlagBaseline) != 0;
    h.seed = get(p + 12, 8);
    h.frameLimit = static_cast<uint32_t>(get(p + 20, 4));
    h.fpsMilli = static_cast<uint32_t>(get(p + 24, 4));
    h.dropPpm = static_cast<uint32_t>(get(p + 28, 4));
    h.dupPpm = static_cast<uint32_t>(get(p + 32, 4));
    h.swapPpm = static_cast<uint32_t>(get(p + 36, 4));
    h.keysDelayFrames = static_cast<uint32_t>(get(p + 40, 4));
    h.lateMs = static_cast<uint32_t>(get(p + 44, 4));
    h.abortMs = static_cast<uint32_t>(get(p + 48, 4));
    if (h.version != kRecordingVersion1) h.latencyFrames = static_cast<uint32_t>(get(p + 52, 4));
    header_ = h;
    pos_ = headerBytes;
    return true;
}

// Moving to the end makes every later next() return false without replacing the message. The
// position is taken first and is the start of the bad record, because next() advances only after a
// record has parsed.
bool RecordingReader::fail(const std::string& message) {
    error_ = message + " at byte " + std::to_string(pos_);
    pos_ = bytes_.size();
    return false;
}

// False means either the end of the data or a failure, and error_ tells which. Data that stops
// between records without an end record gives no error but leaves complete_ false. Only the fields
// of the record's own kind are set; the others keep what an earlier call left.
bool RecordingReader::next(Record& out) {
    if (pos_ >= bytes_.size()) return false;
    if (complete_) return fail("data after the end record");
    const size_t left = bytes_.size() - pos_;
    const uint8_t* p = bytes_.data() + pos_;
    out.kind = static_cast<RecordKind>(p[0]);
    switch (out.kind) {
        case RecordKind::FrameSent:
        case RecordKind::FrameDropped: {
            if (left < 3) return fail("truncated frame record");
            const size_t used = get(p + 1, 2);
            // Bounds the copy into out.frame; the next check bounds the read from the input.
            if (used > kRecordedListBytes) return fail("frame record longer than a display list");
            if (left < 3 + used + 2) return fail("truncated frame record");
            // Restores the trimmed zeros and wipes the previous frame when the caller reuses the
            // same record.
            out.frame.fill(0);
            std::memcpy(out.frame.data(), p + 3, used);
            out.frame[kRecordedListBytes] = p[3 + used];
            out.frame[kRecordedListBytes + 1] = p[3 + used + 1];
            pos_ += 3 + used + 2;
            return true;
        }
        case RecordKind::KeysReceived:
            if (left < 3) return fail("truncated keys record");
            out.keys = p[1];
            out.ping = p[2];
            pos_ += 3;
            return true;
        case RecordKind::NameReceived: {
            if (left < 2) return fail("truncated name record");
            const size_t n = p[1];
            if (n > kRecordedNameMaxBytes) return fail("name record longer than 32 bytes");
            if (left < 2 + n) return fail("truncated name record");
            out.name.assign(reinterpret_cast<const char*>(p + 2), n);
            pos_ += 2 + n;
            return true;
        }
        case RecordKind::End:
            if (left < 6) return fail("truncated end record");
            out.framesPlayed = static_cast<uint32_t>(get(p + 1, 4));
            // Checked before the cast, so a damaged byte cannot become an end reason above the
            // highest accepted one.
            if (p[5] > static_cast<uint8_t>(EndReason::Interrupted))
                return fail("unknown end reason");
            out.endReason = static_cast<EndReason>(p[5]);
            pos_ += 6;
            complete_ = true;
            return true;
    }
    // The switch has no default, so a tag matching no case arrives here.
    return fail("unknown record kind " + std::to_string(p[0]));
}

}  // namespace fels
