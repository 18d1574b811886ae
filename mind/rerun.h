// The player run again over a recorded match: every frame the server sent goes through the
// player's own frame step (FrameStep and AIControl, as in felsbot), and each keys datagram the
// server received is set against the keys the re-run computed for it.
//
// What the re-run assumes, and checks: the player read every frame sent in a pass of its own,
// in the order sent. That holds in lockstep, where the server waits for the answer to each frame
// before it makes the next; dropped frames (recorded, never sent) are simply never seen, and a
// keys latency does not change what the player sees. Each keys datagram is matched to the pass
// that sent it by its ping, the player's pass counter. Duplicated and swapped frames cannot be
// replayed exactly: whether the player read both copies, or both frames of a swapped pair, in
// one pass or in two depends on when each reached its socket, which the recording cannot tell,
// and the two give the player different states. The re-run stops at the first of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mind/observe.h"
#include "format/recording.h"

namespace fels::mind {

// One frame of the match, in match order, as the re-run saw it.
struct RerunFrame {
    uint32_t index = 0;        // frame number of the match, from 0
    bool dropped = false;      // never sent: the player did not see it
    uint8_t recordedKeys = 0;  // the newest keys the server had received when it sent the frame
    bool answered = false;     // the recording holds the player's answer to this frame
    MindFrame mind;
};

struct RerunResult {
    enum class Status {
        Complete,       // every answer in the recording equals the re-run's
        KeysDiffer,     // an answer differs: `stopFrame` is the frame it answered
        NotReplayable,  // the recording holds what cannot be replayed exactly, at `stopFrame`
        Unreadable,     // the file cannot be read, or its header is not valid
        WatchFailed,    // felsmind's watch of a step disagreed with the step: its own fault
    };
    Status status = Status::Complete;
    std::string message;  // why it stopped; empty when complete
    uint32_t stopFrame = 0;
    uint8_t expectedKeys = 0;  // KeysDiffer: the recorded keys
    uint8_t computedKeys = 0;  // KeysDiffer: the re-run's keys
    std::string note;          // on the way: e.g. a recording cut off before its end record
    size_t answersChecked = 0;
    RecordingHeader header;
    std::vector<RerunFrame> frames;  // up to and including stopFrame when the re-run stopped
};

// Runs the player over the recording at `path`.
RerunResult rerunRecording(const std::string& path);
// The same over recording bytes already in memory.
RerunResult rerunBytes(std::vector<uint8_t> bytes);

// "left+fire" for a keys byte; "none" without a key.
std::string keysText(uint8_t keys);

}  // namespace fels::mind
