// The page of a re-run: the replay of the match (view/) with the player's mind over it, as layers
// that mind.js draws, a side panel, and the timeline with the mind's own marks.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "mind/rerun.h"
#include "view/timeline.h"

namespace fels::mind {

// Sizes of a page made.
struct MindPageFigures {
    size_t frames = 0;     // frames on the page
    size_t mindBytes = 0;  // the mind's part of the page, compressed and in base64
    size_t pageBytes = 0;
};

// What the page holds of the replay itself, made from the recording alone: most of the page's
// cost (reading, rendering, encoding and deflating every frame), which needs nothing of the
// re-run but where it ended.
struct ReplayPart {
    bool read = false;  // false: the recording could not be read again, `error` says why
    std::string error;
    std::vector<uint32_t> frames;  // the match frames on it, in order
    std::string data;              // their stream as view::replayData gives it
    view::TimelineMarks shipsLost, wavesCleared, saucers;
};

// The replay part of a recording, made in a thread of its own while the re-run goes on, so that
// felsmind takes about the time of the longer of the two rather than of both. It takes frames
// until told how many the re-run has; should it have taken more by then, the page is made
// without it, so the page's bytes do not depend on which thread was quicker.
class ReplayAhead {
  public:
    explicit ReplayAhead(std::string path);
    // Tells the thread it is not wanted, and waits for it.
    ~ReplayAhead();
    ReplayAhead(const ReplayAhead&) = delete;
    ReplayAhead& operator=(const ReplayAhead&) = delete;

    const std::string& path() const { return path_; }
    // The page needs the first `frames` frames only.
    void limit(size_t frames) { limit_.store(frames, std::memory_order_relaxed); }
    // Waits until the part is made (a test's way to see the thread finish first).
    void wait() const { part_.wait(); }
    // The part made; once.
    ReplayPart take() { return part_.get(); }

  private:
    std::string path_;
    std::atomic<size_t> limit_{SIZE_MAX};
    std::future<ReplayPart> part_;  // last: waited for before the rest goes
};

// The page for `rerun` of the recording at `path`: the frames up to where the re-run ended, and
// a banner that says why when it stopped early. False with `error` when the recording cannot be
// read again or its frames do not line up with the re-run's.
bool mindPage(const std::string& path, const RerunResult& rerun, std::string& page,
              MindPageFigures& figures, std::string& error);
// The same page, with the replay part `ahead` began (of its path) while the re-run went on.
bool mindPage(ReplayAhead& ahead, const RerunResult& rerun, std::string& page,
              MindPageFigures& figures, std::string& error);

}  // namespace fels::mind
