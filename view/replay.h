// The frames of a recorded match, as a replay shows them: every frame of the match once, in
// frame order. Frames that were dropped on the wire are still shown (the recording keeps
// them), a duplicated frame is shown once and a swapped pair in its right order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "format/recording.h"
#include "view/encode.h"
#include "view/render.h"

namespace fels::view {

struct MatchFrame {
    // index: the frame number of the match, counted from 0 (datagrams carry it modulo 256).
    // keys: the newest keys datagram the server had received before it sent the frame, which
    // are the keys that acted on it unless they came late or were delayed.
    // score and ships: what the list shows; ships are the reserve icons plus the one in play,
    // so they read 1 in the pause after the last ship is lost.
    FrameInfo info;
    DisplayList list{};
    bool dropped = false;  // computed but never sent (the recording keeps it)
};

// Puts the frame records of a recording back in match order.
class MatchFrames {
  public:
    using Sink = std::function<void(const MatchFrame&)>;
    explicit MatchFrames(Sink sink) : sink_(std::move(sink)) {}

    // Takes the next record of the recording, in the order of the file.
    void add(const Record& record);
    // Hands on what is still held back; call once after the last record.
    void finish();

  private:
    // The full frame number of a datagram whose low byte is `low`: the one nearest to the
    // number that comes next.
    uint32_t frameNumber(uint8_t low) const;
    void emitReady();

    Sink sink_;
    bool any_ = false;
    uint32_t highest_ = 0;  // highest frame number seen
    uint32_t next_ = 0;     // next frame number to hand on
    uint8_t keys_ = 0;
    int64_t score_ = 0;
    std::map<uint32_t, MatchFrame> held_;
};

// Reads the recording at `path` and hands its frames, in match order, to `sink`. False with a
// message in `error` when the file cannot be read or its header is not valid. A recording cut
// off or malformed part way is read up to there: `complete` is false then, and `error` says
// what stopped it (empty for one that only lacks its end record).
bool readMatchFrames(const std::string& path, const MatchFrames::Sink& sink, bool& complete,
                     std::string& error);

}  // namespace fels::view
