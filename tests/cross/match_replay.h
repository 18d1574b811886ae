// Lockstep matches recorded by felsserver, replayed into the player without a network: each frame
// datagram goes through the frame loop's bookkeeping, decodeScreen and AIControl::process, and
// the keys that come out can be set against the keys the recorded player answered.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format/recording.h"
#include "link/protocol.h"

namespace replay {

// Answer of a frame that the recording holds none for (the last frame is not waited for).
inline constexpr int kNoAnswer = -1;

struct RecordedMatch {
    std::string name;
    std::vector<FramePacket> frames;  // in the order sent
    std::vector<int> answers;         // keys byte answered to frames[n], or kNoAnswer
};

// Reads a lockstep recording without faults: every frame sent is answered by one keys datagram
// before the next frame. False with a message for anything else.
inline bool loadMatch(const std::string& path, RecordedMatch& out, std::string& error) {
    fels::RecordingReader reader;
    if (!reader.openFile(path, error)) return false;
    const fels::RecordingHeader& h = reader.header();
    if (!h.lockstep || h.dropPpm != 0 || h.dupPpm != 0 || h.swapPpm != 0) {
        error = path + ": not a lockstep recording without faults";
        return false;
    }
    out = RecordedMatch{std::filesystem::path(path).stem().string(), {}, {}};
    fels::Record r;
    while (reader.next(r)) {
        if (r.kind == fels::RecordKind::FrameSent) {
            FramePacket p;
            std::memcpy(&p, r.frame.data(), sizeof p);
            out.frames.push_back(p);
            out.answers.push_back(kNoAnswer);
        } else if (r.kind == fels::RecordKind::KeysReceived && !out.frames.empty()) {
            // The keys datagram before the first frame is the player's greeting.
            if (out.answers.back() != kNoAnswer) {
                error = path + ": two answers to frame " + std::to_string(out.frames.size() - 1);
                return false;
            }
            out.answers.back() = r.keys;
        } else if (r.kind == fels::RecordKind::FrameDropped) {
            error = path + ": dropped frames";
            return false;
        }
    }
    if (!reader.error().empty() || !reader.complete()) {
        error = path + ": " + (reader.error().empty() ? "incomplete" : reader.error());
        return false;
    }
    return true;
}

// The recordings made at build time (tests/cross/CMakeLists.txt): one per seed.
inline constexpr int kRecordedSeeds[] = {FELS_RECORDING_SEEDS};

inline std::string recordingPath(int seed) {
    return std::string(FELS_RECORDING_DIR) + "/match_seed" + std::to_string(seed) + ".rec";
}

}  // namespace replay
