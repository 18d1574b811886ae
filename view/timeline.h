// The timeline under a replay's slider: the score over the match, and marks where something
// happened. Both replay pages draw it (page.html); what a recording alone tells comes from here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "view/render.h"

namespace fels::view {

// One kind of mark: the frames where something happened.
struct TimelineMarks {
    std::string id;                  // names the kind in the page: "ship", "wave"
    std::string label;               // "ship lost"
    std::string color;               // a CSS colour
    std::vector<uint32_t> frames;    // match frame numbers, ascending
    std::vector<uint32_t> lengths;   // empty, or each mark's length in frames (a run)
    std::vector<std::string> notes;  // empty, or a note for each mark, shown on pointing at it
    char nextKey = 0;                // the key that jumps to the next mark; 0: none
    char previousKey = 0;            // and to the previous one

    // JSON for the page's configuration.
    std::string json() const;
};

// Reads the frames of a match, in match order, and marks from their lists alone: ships lost (the
// ship's outline gone), waves cleared (the last rock gone), saucers coming, and runs of frames
// dropped on the wire.
class TimelineBuilder {
  public:
    void add(uint32_t index, ListBytes list, bool dropped);

    TimelineMarks shipsLost() const { return ships_; }
    TimelineMarks wavesCleared() const { return waves_; }
    TimelineMarks saucers() const { return saucers_; }
    TimelineMarks framesDropped() const { return dropped_; }

  private:
    TimelineMarks ships_{"ship", "ship lost", "#ff5a4a", {}, {}, {}, 'n', 'N'};
    TimelineMarks waves_{"wave", "wave cleared", "#4ae07a", {}, {}, {}, 'w', 'W'};
    // Appearances, not saucers destroyed: the report counts those.
    TimelineMarks saucers_{"saucer", "saucer appeared", "#e070ff", {}, {}, {}, 0, 0};
    TimelineMarks dropped_{"dropped", "frames dropped", "#8a94a6", {}, {}, {}, 0, 0};
    bool any_ = false;
    ListObjects last_;
    bool lastDropped_ = false;
    uint32_t lastIndex_ = 0;
};

// A JSON string literal for `text`, quotes included.
std::string jsonString(const std::string& text);

}  // namespace fels::view
