// The page of a re-run: the replay of the match (view/) with the player's mind over it, as layers
// that mind.js draws, a side panel, and the timeline with the mind's own marks.
#pragma once

#include <string>

#include "mind/rerun.h"

namespace fels::mind {

// Sizes of a page made.
struct MindPageFigures {
    size_t frames = 0;     // frames on the page
    size_t mindBytes = 0;  // the mind's part of the page, compressed and in base64
    size_t pageBytes = 0;
};

// The page for `rerun` of the recording at `path`: the frames up to where the re-run ended, and
// a banner that says why when it stopped early. False with `error` when the recording cannot be
// read again or its frames do not line up with the re-run's.
bool mindPage(const std::string& path, const RerunResult& rerun, std::string& page,
              MindPageFigures& figures, std::string& error);

}  // namespace fels::mind
