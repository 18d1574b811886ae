// Fuzz target: the recording reader on any bytes. The input is a recording, read from memory
// and once more from a file in pieces of the smallest size the reader takes, so that records
// fall across the pieces' edges.
//
// Beyond not crashing: both ways give the same header, the same records and the same verdict;
// a record is one of the five kinds with its fields in range; there are no more records than
// the bytes can hold; the reader stops for good at the end or at the first fault, and only a
// recording whose last record is the end record is complete.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/recording.h"
#include "fuzz/fuzz_check.h"

namespace fels {
namespace {

struct Reading {
    bool opened = false;
    RecordingHeader header;
    std::vector<Record> records;
    bool complete = false;
    bool failed = false;
};

Reading readAll(RecordingReader& reader, bool opened) {
    Reading out;
    out.opened = opened;
    if (!opened) return out;
    out.header = reader.header();
    Record r;
    while (reader.next(r)) {
        FUZZ_CHECK(r.kind >= RecordKind::FrameSent && r.kind <= RecordKind::End);
        if (r.kind == RecordKind::NameReceived) FUZZ_CHECK(r.name.size() <= kRecordedNameMaxBytes);
        if (r.kind == RecordKind::End) FUZZ_CHECK(r.endReason <= EndReason::Interrupted);
        FUZZ_CHECK(!out.complete);  // nothing after the end record
        out.complete = reader.complete();
        FUZZ_CHECK(out.complete == (r.kind == RecordKind::End));
        out.records.push_back(r);
    }
    FUZZ_CHECK(!reader.next(r));  // stopped for good
    out.failed = !reader.error().empty();
    FUZZ_CHECK(reader.complete() == out.complete);
    return out;
}

bool same(const Record& a, const Record& b) {
    return a.kind == b.kind && a.frame == b.frame && a.keys == b.keys && a.ping == b.ping &&
           a.name == b.name && a.framesPlayed == b.framesPlayed && a.endReason == b.endReason;
}

// A file of its own per process, reused for every input.
const std::string& scratchPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_recording." +
               std::to_string(::getpid());
    }();
    return path;
}

}  // namespace
}  // namespace fels

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fels;
    std::string error;
    RecordingReader memory;
    const Reading a = readAll(memory, memory.openBytes({data, data + size}, error));

    const std::string& path = scratchPath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);
    RecordingReader file(RecordingReader::kMaxRecordBytes);
    const Reading b = readAll(file, file.openFile(path, error));
    std::remove(path.c_str());

    FUZZ_CHECK(a.opened == b.opened);
    if (!a.opened) return 0;
    FUZZ_CHECK(a.header == b.header);
    FUZZ_CHECK(a.records.size() == b.records.size());
    for (size_t i = 0; i < a.records.size(); ++i) FUZZ_CHECK(same(a.records[i], b.records[i]));
    FUZZ_CHECK(a.complete == b.complete);
    FUZZ_CHECK(a.failed == b.failed);
    // The shortest record, a name of no bytes, takes two; the header's size is its version's.
    FUZZ_CHECK(a.records.size() <= (size - recordingHeaderBytes(a.header.version)) / 2);
    return 0;
}
