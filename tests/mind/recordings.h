// Recordings for the re-run's tests: the lockstep matches the build records
// (tests/cross/CMakeLists.txt), read as records, changed, and written back into memory.
#pragma once

#include <string>
#include <vector>

#include "format/recording.h"

namespace fels::mind::testing {

struct Recorded {
    RecordingHeader header;
    std::vector<Record> records;
};

inline std::string recordingPath(int seed) {
    return std::string(FELS_RECORDING_DIR) + "/match_seed" + std::to_string(seed) + ".rec";
}

inline bool readRecording(const std::string& path, Recorded& out, std::string& error) {
    RecordingReader reader;
    if (!reader.openFile(path, error)) return false;
    out.header = reader.header();
    out.records.clear();
    Record r;
    while (reader.next(r)) out.records.push_back(r);
    error = reader.error();
    return error.empty() && reader.complete();
}

inline std::vector<uint8_t> writeRecording(const Recorded& rec) {
    RecordingWriter w;  // memory only
    w.header(rec.header);
    for (const Record& r : rec.records) {
        switch (r.kind) {
            case RecordKind::FrameSent:
                w.frameSent(r.frame);
                break;
            case RecordKind::FrameDropped:
                w.frameDropped(r.frame);
                break;
            case RecordKind::KeysReceived:
                w.keysReceived(r.keys, r.ping);
                break;
            case RecordKind::NameReceived:
                w.nameReceived(r.name);
                break;
            case RecordKind::End:
                w.end(r.framesPlayed, r.endReason);
                break;
        }
    }
    return w.bytes();
}

inline bool isFrame(const Record& r) {
    return r.kind == RecordKind::FrameSent || r.kind == RecordKind::FrameDropped;
}

// Index into `records` of the record of the n-th frame (0-based), or of the n-th keys datagram.
inline size_t nthFrame(const std::vector<Record>& records, size_t n) {
    for (size_t i = 0; i < records.size(); ++i) {
        if (isFrame(records[i]) && n-- == 0) return i;
    }
    return records.size();
}
inline size_t nthKeys(const std::vector<Record>& records, size_t n) {
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].kind == RecordKind::KeysReceived && n-- == 0) return i;
    }
    return records.size();
}

}  // namespace fels::mind::testing
