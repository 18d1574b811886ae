#include "view/replay.h"

#include <algorithm>

namespace fels::view {

namespace {
// A frame further ahead than this of the next one to hand on means frames are missing from the
// recording for good: the ones held are handed on without waiting for the gap to fill.
constexpr uint32_t kMaxHeldFrames = 64;
}  // namespace

uint32_t MatchFrames::frameNumber(uint8_t low) const {
    if (!any_) return low;
    int64_t expected = int64_t{highest_} + 1;
    int delta = static_cast<int8_t>(static_cast<uint8_t>(low - static_cast<uint8_t>(expected)));
    return static_cast<uint32_t>(std::max<int64_t>(0, expected + delta));
}

void MatchFrames::add(const Record& record) {
    if (record.kind == RecordKind::KeysReceived) {
        keys_ = record.keys;
        return;
    }
    if (record.kind != RecordKind::FrameSent && record.kind != RecordKind::FrameDropped) return;
    uint32_t n = frameNumber(record.frame[kRecordedListBytes]);
    highest_ = any_ ? std::max(highest_, n) : n;
    if (!any_) next_ = n;
    any_ = true;
    if (n < next_ || held_.count(n)) return;  // a duplicate, or a frame shown already
    MatchFrame f;
    std::copy_n(record.frame.begin(), list::kDisplayListBytes, f.list.begin());
    Scoreboard board = readScoreboard(f.list);
    if (board.scoreShown) score_ = board.score;  // a full list may leave the score out
    f.info = {n, keys_, score_, board.reserveShips + 1};
    f.dropped = record.kind == RecordKind::FrameDropped;
    held_.emplace(n, f);
    emitReady();
}

void MatchFrames::emitReady() {
    while (!held_.empty()) {
        auto first = held_.begin();
        if (first->first != next_ && highest_ - next_ < kMaxHeldFrames) return;
        sink_(first->second);
        next_ = first->first + 1;
        held_.erase(first);
    }
}

void MatchFrames::finish() {
    for (const auto& [n, f] : held_) sink_(f);
    held_.clear();
}

bool readMatchFrames(const std::string& path, const MatchFrames::Sink& sink, bool& complete,
                     std::string& error) {
    RecordingReader reader;
    if (!reader.openFile(path, error)) return false;
    MatchFrames frames(sink);
    Record record;
    while (reader.next(record)) frames.add(record);
    frames.finish();
    complete = reader.complete() && reader.error().empty();
    error = reader.error().empty() ? "" : path + ": " + reader.error();
    return true;
}

}  // namespace fels::view
