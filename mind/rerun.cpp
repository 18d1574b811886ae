#include "mind/rerun.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "cli/version.h"
#include "link/frame_step.h"

namespace fels::mind {

namespace {

std::string hexByte(uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// A keys datagram the re-run's player sent, waiting for the recording's copy of it.
struct Pending {
    bool greeting = false;  // the first datagram, sent before any frame
    size_t frame = 0;       // index into the result's frames of the frame it answers
    uint8_t keys = 0;
    uint8_t ping = 0;
};

class Rerun {
  public:
    Rerun(RerunResult& result, const RerunOptions& options)
        : r_(result), options_(options), ai_(std::make_unique<AIControl>()) {}

    void run(RecordingReader& reader);

  private:
    // The full frame number of a frame record whose number byte is `low`: the one nearest to
    // the frame expected next.
    int64_t frameNumber(uint8_t low) const {
        const int64_t expected = lastIndex_ + 1;
        const int delta = static_cast<int8_t>(static_cast<uint8_t>(low - expected));
        return expected + delta;
    }
    // Counts a frame record and tells the watcher; false when the re-run stops before it.
    bool beginFrameRecord(const Record& rec);
    bool frameRecord(const Record& rec, const Record* nextFrame);
    bool keysRecord(const Record& rec);
    bool stop(RerunResult::Status status, std::string message) {
        r_.status = status;
        r_.message = std::move(message);
        r_.stopFrame = r_.frames.empty() ? 0 : r_.frames.back().index;
        return false;
    }
    std::string likelyCause(uint32_t frame) const;

    RerunResult& r_;
    const RerunOptions& options_;
    uint64_t frameRecords_ = 0;      // frame records begun
    std::unique_ptr<AIControl> ai_;  // the player's whole memory is too large for the stack
    FrameStep loop_{*ai_};
    StepObserver observer_;
    std::deque<Pending> pending_;
    int64_t lastIndex_ = -1;
    uint8_t latestKeys_ = 0;
    MindFrame lastMind_;
    int64_t uncertainFrame_ = -1;  // the first frame whose successor went out before its answer
    size_t unanswered_ = 0;        // frames whose answer never reached the server
    size_t uncertain_ = 0;         // frames sent while an answer was still to come
};

std::string Rerun::likelyCause(uint32_t frame) const {
    if (uncertainFrame_ >= 0 && uncertainFrame_ <= frame) {
        const auto u = static_cast<uint32_t>(uncertainFrame_);
        return "likely cause: frames the player never saw. Frame " + std::to_string(u + 1) +
               " went out before the player's answer to frame " + std::to_string(u) +
               " arrived, so the player may have read both in one pass and never looked at frame " +
               std::to_string(u) + ", which the recording cannot tell";
    }
    return "likely cause: another build of the player made the recording (this felsmind is " +
           std::string(cli::projectVersion()) +
           "), or the player saw frames that the recording does not hold";
}

bool Rerun::beginFrameRecord(const Record& rec) {
    ++frameRecords_;
    if (frameRecords_ == options_.stopBefore)
        return stop(RerunResult::Status::StoppedBefore, options_.stopReason);
    if (options_.progress != nullptr) {
        options_.progress->frame.store(frameNumber(rec.frame[kRecordedListBytes]),
                                       std::memory_order_relaxed);
        options_.progress->frameRecords.store(frameRecords_, std::memory_order_release);
    }
    return true;
}

bool Rerun::frameRecord(const Record& rec, const Record* nextFrame) {
    const int64_t n = frameNumber(rec.frame[kRecordedListBytes]);
    FramePacket packet;
    std::memcpy(&packet, rec.frame.data(), sizeof packet);
    if (lastIndex_ >= 0 && n <= lastIndex_ && rec.kind == RecordKind::FrameSent) {
        // A copy of a frame, or the older frame of a swapped pair after the newer one. The
        // player's frame step takes either for stale and leaves it alone, whether it read it in
        // the pass of the frame before or in a pass of its own, which sends nothing.
        if (!loop_.receive(packet)) return true;
        return stop(RerunResult::Status::NotReplayable,
                    "frame " + std::to_string(n) + " came after frame " +
                        std::to_string(lastIndex_) +
                        " and the player took it for a new frame, which has no place in the "
                        "match's order");
    }
    if (n != lastIndex_ + 1) {
        const int64_t missing = lastIndex_ + 1;
        const bool swapped = n == missing + 1 && nextFrame != nullptr &&
                             frameNumber(nextFrame->frame[kRecordedListBytes]) == missing;
        if (!swapped) {
            return stop(RerunResult::Status::NotReplayable,
                        "frame " + std::to_string(n) + " follows frame " +
                            std::to_string(lastIndex_) +
                            ": the recording does not hold every frame of the match");
        }
        // The older frame of a swapped pair comes next, and stale: the player never sees it.
        RerunFrame older;
        older.index = static_cast<uint32_t>(missing);
        older.recordedKeys = latestKeys_;
        older.mind = lastMind_;
        older.mind.seen = false;
        r_.frames.push_back(std::move(older));
    }
    lastIndex_ = n;

    RerunFrame f;
    f.index = static_cast<uint32_t>(n);
    f.dropped = rec.kind == RecordKind::FrameDropped;
    f.recordedKeys = latestKeys_;
    if (!f.dropped) observer_.before(*ai_);
    if (f.dropped || !loop_.receive(packet)) {
        // Never sent, or taken for stale (after a very long run of lost frames): the player's
        // mind stays as it was.
        f.mind = lastMind_;
        f.mind.seen = false;
        r_.frames.push_back(std::move(f));
        return true;
    }
    for (const Pending& p : pending_) {
        if (p.greeting) continue;
        if (uncertainFrame_ < 0) uncertainFrame_ = r_.frames[p.frame].index;
        ++uncertain_;
        break;
    }
    std::string error;
    if (!observer_.after(*ai_, loop_.status(), loop_.lost(), loop_.latency(),
                         loop_.keysPacket().keys, f.mind, error)) {
        r_.frames.push_back(std::move(f));
        return stop(RerunResult::Status::WatchFailed, "frame " + std::to_string(n) + ": " + error);
    }
    const KeysPacket& answer = loop_.nextKeys();
    f.mind.ping = answer.ping;
    lastMind_ = f.mind;
    pending_.push_back({false, r_.frames.size(), answer.keys, answer.ping});
    r_.frames.push_back(std::move(f));
    return true;
}

bool Rerun::keysRecord(const Record& rec) {
    latestKeys_ = rec.keys;
    size_t at = 0;
    while (at < pending_.size() && pending_[at].ping != rec.ping) ++at;
    if (at == pending_.size()) {
        if (lastIndex_ < 0) {
            return stop(RerunResult::Status::NotReplayable,
                        "the player's first keys datagram has ping " + std::to_string(rec.ping) +
                            ", not 1: it had been running before this match, with a memory the "
                            "recording does not hold");
        }
        return stop(RerunResult::Status::NotReplayable,
                    "after frame " + std::to_string(lastIndex_) +
                        " the player sent a keys "
                        "datagram (ping " +
                        std::to_string(rec.ping) +
                        ") that answers no frame the re-run gave it: it took passes over frames "
                        "that the recording does not hold, or answered one frame twice");
    }
    // Datagrams before it never reached the server (a full send buffer drops one).
    unanswered_ += at;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    const Pending p = pending_.front();
    pending_.pop_front();
    if (rec.keys != p.keys) {
        const uint32_t frame = p.greeting ? 0 : r_.frames[p.frame].index;
        r_.status = RerunResult::Status::KeysDiffer;
        r_.stopFrame = frame;
        r_.expectedKeys = rec.keys;
        r_.computedKeys = p.keys;
        const std::string what = p.greeting ? "the first keys datagram, before frame 0"
                                            : "the answer to frame " + std::to_string(frame);
        r_.message = "keys differ at frame " + std::to_string(frame) + " (" + what +
                     "): the recording holds " + keysText(rec.keys) + " (" + hexByte(rec.keys) +
                     "), the player computed " + keysText(p.keys) + " (" + hexByte(p.keys) + "); " +
                     likelyCause(frame);
        if (!p.greeting) r_.frames.resize(p.frame + 1);
        if (p.greeting) r_.frames.clear();
        return false;
    }
    ++r_.answersChecked;
    if (!p.greeting) r_.frames[p.frame].answered = true;
    return true;
}

void Rerun::run(RecordingReader& reader) {
    r_.header = reader.header();
    if (r_.header.baseline) {
        stop(RerunResult::Status::NotReplayable,
             "the recording is of felsserver's built-in baseline player (--baseline), not of "
             "felsbot: there is no player's mind to replay");
        return;
    }
    auto isFrame = [](const Record& r) {
        return r.kind == RecordKind::FrameSent || r.kind == RecordKind::FrameDropped;
    };
    // Records read past the one in hand: those up to the next frame record, whose number tells a
    // swapped pair from frames that are missing.
    std::deque<Record> ahead;
    auto next = [&](Record& out) {
        if (ahead.empty()) return reader.next(out);
        out = std::move(ahead.front());
        ahead.pop_front();
        return true;
    };

    // The first pass sends its keys before any frame came.
    const KeysPacket& greeting = loop_.nextKeys();
    pending_.push_back({true, 0, greeting.keys, greeting.ping});
    Record x;
    while (next(x)) {
        if (isFrame(x)) {
            if (!beginFrameRecord(x)) return;
            // Only a frame that skips one needs the next frame's number.
            const Record* nextFrame = nullptr;
            const bool skips = frameNumber(x.frame[kRecordedListBytes]) > lastIndex_ + 1;
            for (const Record& a : ahead) {
                if (!skips) break;
                if (isFrame(a)) {
                    nextFrame = &a;
                    break;
                }
            }
            Record more;
            while (skips && nextFrame == nullptr && reader.next(more)) {
                if (ahead.size() >= kMaxLookAheadRecords) {
                    stop(RerunResult::Status::TooFarAhead,
                         "after frame " + std::to_string(lastIndex_) + " come more than " +
                             std::to_string(kMaxLookAheadRecords) +
                             " records before the next frame, further than the re-run looks "
                             "ahead: no match sends that many keys datagrams in one frame");
                    return;
                }
                ahead.push_back(std::move(more));
                if (isFrame(ahead.back())) nextFrame = &ahead.back();
            }
            if (!frameRecord(x, nextFrame)) return;
        } else if (x.kind == RecordKind::KeysReceived) {
            if (!keysRecord(x)) return;
        }
    }
    auto note = [&](const std::string& text) { r_.note += (r_.note.empty() ? "" : "; ") + text; };
    if (unanswered_ > 0)
        note(std::to_string(unanswered_) +
             " keys datagrams of the player never reached the server");
    if (uncertain_ > 0)
        note(std::to_string(uncertain_) +
             " frames went out before the player's answer to the frame before (the first after "
             "frame " +
             std::to_string(uncertainFrame_) +
             "); the re-run took each frame as read in a pass of its own, and every answer agrees");
    r_.status = RerunResult::Status::Complete;
    if (!reader.error().empty()) {
        stop(RerunResult::Status::NotWhole,
             "the recording is malformed (" + reader.error() + "); the re-run ends there");
    } else if (!reader.complete()) {
        stop(RerunResult::Status::NotWhole,
             "the recording was cut off before its end record; the re-run ends there");
    }
}

}  // namespace

std::string keysText(uint8_t keys) {
    std::string text;
    auto add = [&](uint8_t bit, const char* name) {
        if (!(keys & bit)) return;
        if (!text.empty()) text += "+";
        text += name;
    };
    add(KeysPacket::kLeft, "left");
    add(KeysPacket::kRight, "right");
    add(KeysPacket::kFire, "fire");
    add(KeysPacket::kButton1, "button1");
    add(KeysPacket::kButton4, "button4");
    return text.empty() ? "no key" : text;
}

RerunResult rerunRecording(const std::string& path, const RerunOptions& options) {
    RerunResult result;
    RecordingReader reader;
    std::string error;
    if (!reader.openFile(path, error)) {
        result.status = RerunResult::Status::Unreadable;
        result.message = error;
        return result;
    }
    Rerun(result, options).run(reader);
    return result;
}

RerunResult rerunBytes(std::vector<uint8_t> bytes, const RerunOptions& options) {
    RerunResult result;
    RecordingReader reader;
    std::string error;
    if (!reader.openBytes(std::move(bytes), error)) {
        result.status = RerunResult::Status::Unreadable;
        result.message = error;
        return result;
    }
    Rerun(result, options).run(reader);
    return result;
}

}  // namespace fels::mind
