// The player run again over a recorded match: every frame the server sent goes through the
// player's own frame step (FrameStep and AIControl, as in felsbot), and each keys datagram the
// server received is set against the keys the re-run computed for it.
//
// What the re-run assumes, and checks: the player read every frame sent that it did not take
// for stale in a pass of its own, in the order sent. That holds in lockstep, where the server
// waits for the answer to each frame before it makes the next. Dropped frames (recorded, never
// sent) are never seen; a keys latency only shows in the echo, which the frames carry. A copy of
// a frame, and the older frame of a swapped pair (sent after the newer one), are stale to the
// player's frame step, which leaves them alone and answers nothing, whether they came in the
// pass of the frame before or in one of their own: so they replay exactly too, the older frame
// as one the player never saw. Each keys datagram is matched to the pass that sent it by its
// ping, the player's pass counter. In real time a frame may go out before the answer to the one
// before; then the player may have read both in one pass and never looked at the first, which
// the recording cannot tell: the re-run says where that happened, and names it as the likely
// cause should an answer differ later.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "format/recording.h"
#include "mind/observe.h"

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
        NotWhole,       // every answer equal, but the recording is malformed or cut off
        TooFarAhead,    // more records before the next frame than the re-run looks ahead
        StoppedBefore,  // stopped by its caller before a frame record (RerunOptions)
    };
    Status status = Status::Complete;
    std::string message;  // why it stopped; empty when complete
    uint32_t stopFrame = 0;
    uint8_t expectedKeys = 0;  // KeysDiffer: the recorded keys
    uint8_t computedKeys = 0;  // KeysDiffer: the re-run's keys
    std::string note;          // on the way: e.g. keys datagrams that never reached the server
    size_t answersChecked = 0;
    RecordingHeader header;
    std::vector<RerunFrame> frames;  // up to and including stopFrame when the re-run stopped
};

// Records the re-run holds past a frame record to find the next frame, which tells a swapped
// pair from missing frames: a match has a few keys datagrams per frame, so a recording with
// more is refused there rather than held in memory (a record takes about 1 KB).
inline constexpr size_t kMaxLookAheadRecords = 4096;

// Where a re-run has got, for a watcher that cannot ask it: one in another process reads it
// through shared memory, so both counters are lock-free atomics, stored before each frame
// record is stepped.
struct RerunProgress {
    std::atomic<uint64_t> frameRecords{0};  // frame records begun, the one in hand included
    std::atomic<int64_t> frame{-1};         // the match frame number of the one in hand
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<int64_t>::is_always_lock_free);

struct RerunOptions {
    RerunProgress* progress = nullptr;  // told of every frame record, when given
    // When not 0: the re-run stops (StoppedBefore, with `stopReason`) before it steps frame
    // record number `stopBefore` (counted from 1, as RerunProgress::frameRecords counts), with
    // the frames before it in the result. The player is deterministic, so a re-run that died in
    // a frame's step reaches the frame before again this way.
    uint64_t stopBefore = 0;
    std::string stopReason;
};

// Runs the player over the recording at `path`.
RerunResult rerunRecording(const std::string& path, const RerunOptions& options = {});
// The same over recording bytes already in memory.
RerunResult rerunBytes(std::vector<uint8_t> bytes, const RerunOptions& options = {});

// "left+fire" for a keys byte; "none" without a key.
std::string keysText(uint8_t keys);

}  // namespace fels::mind
