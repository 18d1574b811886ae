/*
 * Stores a match as a header followed by records, each led by a byte for its kind, with numbers in
 * little-endian order, and reads the same layout back. The writer gathers bytes in memory and
 * passes them to the file in batches; the first write error is kept and handed over by finish().
 * The reader opens a file or a block of bytes, takes the header at once, then gives one record per
 * next(). Underneath, fill() makes enough bytes available in one piece and consume() steps past
 * them once they are decoded. A damaged record ends the reading until something is opened again.
 */
#include "format/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace fels {

namespace {

constexpr char kMagic[8] = {'f', 'e', 'l', 's', 'r', 'e', 'c', '\0'};
// A threshold, not a limit: the record that reaches it is buffered whole before the flush.
constexpr size_t kFlushBytes = 64 * 1024;

constexpr uint16_t kFlagLockstep = 0x01;
constexpr uint16_t kFlagContinue = 0x02;
constexpr uint16_t kFlagBaseline = 0x04;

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

// Reads `bytes` little-endian bytes, at most 8: 01 02 gives 0x0201. The cast comes before the
// shift because a shift by 32 or more would be undefined in an int.
uint64_t get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

// Only closes the file. Records still in `buffer_` reach it through flush() or finish(), so a
// writer must call finish() to keep its last batch.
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

// The writer owns `file` from here on: finish() or the destructor closes it. The name serves the
// error messages.
void RecordingWriter::attach(std::FILE* file, std::string name) {
    file_ = file;
    path_ = std::move(name);
}

// Must be called before any record is added. readHeader() takes the fields from fixed offsets, so
// their order and widths here are the format: 8 bytes of magic, 2 of version, 2 of flags, 8 of
// seed and nine 32-bit numbers make 56.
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

// Leaves out the zeros at the end of the list and stores the length that remains; next() puts them
// back. A list whose last nonzero byte has index 99 takes 3 + 100 + 2 = 105 bytes, an empty one 5.
// The two bytes after the list are stored even when zero.
void RecordingWriter::frame(RecordKind kind, std::span<const uint8_t, kRecordedFrameBytes> d) {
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
    // The reader refuses longer names, and the length has to fit the single byte written below.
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

void RecordingWriter::flushIfFull() {
    // Without a file nothing is flushed and the buffer keeps growing.
    if (file_ != nullptr && buffer_.size() >= kFlushBytes) flush();
}

bool RecordingWriter::flush() {
    if (file_ == nullptr || buffer_.empty()) return error_.empty();
    // After a failure later batches are dropped, not written: a gap in the middle would make the
    // reader take the wrong bytes for the start of a record. It also keeps the first reason from
    // being overwritten.
    if (error_.empty() &&
        (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size() ||
         std::fflush(file_) != 0))
        error_ = "cannot write recording " + path_ + ": " + std::strerror(errno);
    buffer_.clear();
    return error_.empty();
}

bool RecordingWriter::finish(std::string& error) {
    if (file_ == nullptr) return true;
    flush();
    // fclose() stands first in the condition so that the file is closed even when an earlier write
    // failed. It can also report an error of its own, which counts only if there was none before.
    if (std::fclose(file_) != 0 && error_.empty())
        error_ = "cannot write recording " + path_ + ": " + std::strerror(errno);
    file_ = nullptr;
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    return true;
}

RecordingReader::RecordingReader(size_t chunkBytes) : chunkBytes_(chunkBytes) {
    // fill() can hold no more than one chunk. With a smaller one, a large record would leave no
    // room, read() would be asked for 0 bytes, and its 0 would pass for the end of the file.
    assert(chunkBytes_ >= kMaxRecordBytes);
}

RecordingReader::~RecordingReader() {
    close();
}

void RecordingReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Both ways of opening start here, so one reader can be used for several recordings without an old
// error or offset carrying over.
void RecordingReader::reset() {
    close();
    buffer_.clear();
    begin_ = end_ = 0;
    offset_ = 0;
    eof_ = false;
    readError_.clear();
    header_ = RecordingHeader{};
    error_.clear();
    complete_ = false;
}

bool RecordingReader::openFile(const std::string& path, std::string& error) {
    reset();
    // Without O_NONBLOCK, opening a FIFO waits for a writer; the check below refuses it anyway.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot read recording " + path + ": " + std::strerror(errno);
        return false;
    }
    // Zeroed, so that after a failed fstat() none of the type tests below matches and the system's
    // reason is shown. Asking the descriptor instead of the path checks the very file that will be
    // read.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Saved because close() may change errno.
        const int e = errno;
        ::close(fd);
        error = "cannot read recording " + path + ": " +
                (S_ISDIR(st.st_mode)                          ? "it is a directory"
                 : S_ISFIFO(st.st_mode)                       ? "it is a FIFO, not a regular file"
                 : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "it is a device, not a regular file"
                 : e != 0                                     ? std::strerror(e)
                                                              : "not a regular file");
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    buffer_.resize(chunkBytes_);
    if (!readHeader(error)) {
        // A failed read is worded as such; a file that was readable but is no known recording gets
        // only its path in front.
        error = (readError_.empty() ? path + ": " : "cannot read recording " + path + ": ") + error;
        close();
        return false;
    }
    return true;
}

bool RecordingReader::openBytes(std::vector<uint8_t> bytes, std::string& error) {
    reset();
    buffer_ = std::move(bytes);
    end_ = buffer_.size();
    // All bytes are already here, so fill() must not try to read more.
    eof_ = true;
    return readHeader(error);
}

// Tries to have `n` unread bytes in one piece and returns how many there are: more than `n` if the
// buffer holds them, fewer only at the end or after a read error. With 96 unread bytes at the end
// of a 4096-byte chunk and 1029 wanted, the 96 move to the front and up to 4000 are read behind
// them. Pointers from an earlier at() are stale after that.
size_t RecordingReader::fill(size_t n) {
    while (end_ - begin_ < n && !eof_ && fd_ >= 0) {
        if (begin_ > 0) {  // keep the unread part at the front, so a record never wraps
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) readError_ = std::strerror(errno);
        // The end of the file and an error both stop the reading; `readError_` tells callers which
        // it was.
        if (got <= 0) {
            eof_ = true;
            break;
        }
        end_ += static_cast<size_t>(got);
    }
    return end_ - begin_;
}

void RecordingReader::consume(size_t n) {
    begin_ += n;
    // Counts from the start of the recording, unaffected by moves within the buffer, for the
    // position in error messages.
    offset_ += n;
}

bool RecordingReader::readHeader(std::string& error) {
    // The version field comes right after the magic in every version; it tells the header's size.
    constexpr size_t kVersionEnd = sizeof kMagic + 2;
    if (fill(kVersionEnd) < kVersionEnd || std::memcmp(at(), kMagic, sizeof kMagic) != 0) {
        error = readError_.empty() ? "not a match recording" : readError_;
        return false;
    }
    const uint8_t* p = at();
    RecordingHeader h;
    h.version = static_cast<uint16_t>(get(p + 8, 2));
    if (h.version != kRecordingVersion && h.version != kRecordingVersion1) {
        error = "recording format version " + std::to_string(h.version) + " is not known";
        return false;
    }
    const size_t headerBytes = recordingHeaderBytes(h.version);
    if (fill(headerBytes) < headerBytes) {
        error = readError_.empty() ? "not a match recording" : readError_;
        return false;
    }
    // Taken again, since fill() may have moved the bytes.
    p = at();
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
    // A version 1 header does not have this field, so the default of RecordingHeader stays.
    if (h.version != kRecordingVersion1) h.latencyFrames = static_cast<uint32_t>(get(p + 52, 4));
    header_ = h;
    consume(headerBytes);
    return true;
}

bool RecordingReader::fail(const std::string& message) {
    // Records are consumed only after they are fully decoded, so the offset is that of the first
    // byte of the refused record, not of the bad field in it.
    error_ = message + " at byte " + std::to_string(offset_);
    close();
    begin_ = end_ = 0;
    eof_ = true;
    return false;
}

// False means either the end or an error, which `error_` tells apart. A recording that stops
// between two records without an end record gives false with no error, and `complete_` stays
// false.
bool RecordingReader::next(Record& out) {
    if (!error_.empty()) return false;
    size_t left = fill(1);
    if (left == 0) return readError_.empty() ? false : fail("cannot read on: " + readError_);
    // Any byte after the end record is an error, whatever it holds.
    if (complete_) return fail("data after the end record");
    const auto truncated = [&](const char* what) {
        return fail(readError_.empty() ? std::string("truncated ") + what + " record"
                                       : "cannot read on: " + readError_);
    };
    // The byte may match no enumerator; the switch then falls through to the error at the bottom.
    const auto kind = static_cast<RecordKind>(at()[0]);
    switch (kind) {
        case RecordKind::FrameSent:
        case RecordKind::FrameDropped: {
            if (fill(3) < 3) return truncated("frame");
            const size_t used = get(at() + 1, 2);
            // Checked before the bytes are requested or copied: the 16-bit length can say up to
            // 65535, far beyond what `out.frame` holds.
            if (used > kRecordedListBytes) return fail("frame record longer than a display list");
            left = fill(3 + used + 2);
            if (left < 3 + used + 2) return truncated("frame");
            const uint8_t* p = at();
            out.kind = kind;
            // Restores the zeros the writer left out, and clears what an earlier record left in a
            // reused `out`.
            out.frame.fill(0);
            std::memcpy(out.frame.data(), p + 3, used);
            out.frame[kRecordedListBytes] = p[3 + used];
            out.frame[kRecordedListBytes + 1] = p[3 + used + 1];
            consume(3 + used + 2);
            return true;
        }
        case RecordKind::KeysReceived:
            if (fill(3) < 3) return truncated("keys");
            out.kind = kind;
            out.keys = at()[1];
            out.ping = at()[2];
            consume(3);
            return true;
        case RecordKind::NameReceived: {
            if (fill(2) < 2) return truncated("name");
            const size_t n = at()[1];
            // The length byte can say up to 255, so the limit needs its own check.
            if (n > kRecordedNameMaxBytes) return fail("name record longer than 32 bytes");
            if (fill(2 + n) < 2 + n) return truncated("name");
            out.kind = kind;
            out.name.assign(reinterpret_cast<const char*>(at() + 2), n);
            consume(2 + n);
            return true;
        }
        case RecordKind::End: {
            if (fill(6) < 6) return truncated("end");
            const uint8_t reason = at()[5];
            // Relies on Interrupted being the highest reason; one added after it needs this bound
            // raised.
            if (reason > static_cast<uint8_t>(EndReason::Interrupted))
                return fail("unknown end reason");
            out.kind = kind;
            out.framesPlayed = static_cast<uint32_t>(get(at() + 1, 4));
            out.endReason = static_cast<EndReason>(reason);
            consume(6);
            complete_ = true;
            return true;
        }
    }
    return fail("unknown record kind " + std::to_string(at()[0]));
}

}  // namespace fels
