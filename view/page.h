// The viewer page: one self-contained HTML file (no network access, no external scripts or
// fonts) that plays frames of segments on a canvas, from data inside it or from a live stream.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "view/encode.h"
#include "view/render.h"
#include "view/timeline.h"

namespace fels::view {

// The part of screen space the page shows, in screen units: the playfield (y 128..895) and
// the score and reserve ships above it.
inline constexpr int kViewMinX = 0;
inline constexpr int kViewMaxX = 1024;
inline constexpr int kViewMinY = 128;
inline constexpr int kViewMaxY = 984;

// What a replay page shows besides the frames. The page knows nothing of what an extension
// draws: the extension's script registers layers and a side panel with the page (see page.html,
// "Extensions") and reads its own configuration.
struct PageExtras {
    std::vector<TimelineMarks> timeline;   // marks under the slider; none: no timeline
    std::string banner;                    // a line above the picture; empty: none
    std::string extensionScript;           // JavaScript run before the page's own; may be empty
    std::string extensionConfig = "null";  // a JSON value, handed to the extension as FELS.ext
};

// The page that plays `stream` (records of FrameEncoder, starting with a reset).
std::string replayPage(std::span<const uint8_t> stream, const PageExtras& extras = {});
// `stream` as the replay page carries it: deflated, in base64. The page's costly part, which a
// caller can make apart from (and beside) the rest of the page.
std::string replayData(std::span<const uint8_t> stream);
// The page that plays `data`, a stream as replayData gives it: replayPage(stream, extras) is
// replayPageOf(replayData(stream), extras).
std::string replayPageOf(const std::string& data, const PageExtras& extras = {});
// The page that streams frames from the server that serves it (GET frames, Server-Sent Events).
std::string livePage();

// Collects the frames of a match and makes its replay page.
class ReplayBuilder {
  public:
    ReplayBuilder();
    void add(const FrameInfo& info, ListBytes list);
    size_t frames() const { return frames_; }
    // Bytes of encoded records so far, before compression.
    size_t streamBytes() const { return stream_.size(); }
    // Those records (valid until the next add).
    std::string_view stream() const { return stream_; }
    // The frames so far as replayData gives them.
    std::string data() const;
    std::string page(const PageExtras& extras = {}) const;

  private:
    FrameEncoder encoder_;
    std::string stream_;
    std::vector<Segment> segments_;
    size_t frames_ = 0;
};

}  // namespace fels::view
