// For the browser test: the player's mind as felsmind reads it in C++, as JSON, so that the
// page's own decoding can be set against it.
//   mind_probe MATCH.rec
// prints {"planned": [N, ...], "frames": [{...}, ...]}: planned lists frames in which a plan is
// held for a rock well inside the picture, spread over the match; frames holds the state of
// every 250th frame and of each planned one, with the field names of mind.js.
#include <cstdio>
#include <string>
#include <vector>

#include "mind/rerun.h"

namespace {

using fels::mind::MindFrame;

std::string planJson(const Plan& p) {
    if (!p.valid) return "null";
    return "{\"turn\":" + std::to_string(p.turn) +
           ",\"waitFrames\":" + std::to_string(p.waitFrames) +
           ",\"flightFrames\":" + std::to_string(p.flightFrames) +
           ",\"fireFrames\":" + std::to_string(p.fireFrames) + "}";
}

std::string trackJson(const fels::mind::TrackView& t) {
    return "{\"x\":" + std::to_string(t.x) + ",\"y\":" + std::to_string(t.y) +
           ",\"vx\":" + std::to_string(t.vx) + ",\"vy\":" + std::to_string(t.vy) +
           ",\"radius\":" + std::to_string(t.radius) + ",\"scale\":" + std::to_string(t.scale) +
           ",\"lastAimFrame\":" + std::to_string(t.lastAimFrame) +
           ",\"source\":" + std::to_string(t.source) + "}";
}

std::string frameJson(size_t i, const MindFrame& m) {
    std::string s =
        "{\"i\":" + std::to_string(i) + ",\"seen\":" + (m.seen ? "true" : "false") +
        ",\"keys\":" + std::to_string(m.keys) + ",\"lost\":" + std::to_string(m.lost) +
        ",\"latency\":" + std::to_string(m.latency) + ",\"frame\":" + std::to_string(m.frame) +
        ",\"stamp\":" + std::to_string(m.stamp) + ",\"heading\":" + std::to_string(m.heading) +
        ",\"shipPresent\":" + (m.shipPresent ? "true" : "false") + ",\"plan\":" + planJson(m.plan) +
        ",\"planTarget\":" + std::to_string(m.planTarget) +
        ",\"chosen\":" + std::to_string(m.chosen) + ",\"urgent\":" + std::to_string(m.urgent) +
        ",\"saucer\":" + (m.saucerPresent ? trackJson(m.saucer) : "null") + ",\"rocks\":[";
    for (size_t j = 0; j < m.rocks.size(); ++j) s += (j ? "," : "") + trackJson(m.rocks[j]);
    s += "],\"shots\":[";
    for (size_t j = 0; j < m.shots.size(); ++j) {
        const auto& t = m.shots[j];
        s += std::string(j ? "," : "") + "{\"x\":" + std::to_string(t.x) +
             ",\"y\":" + std::to_string(t.y) + ",\"state\":" + std::to_string(t.state) +
             ",\"fireFrame\":" + std::to_string(t.fireFrame) +
             ",\"source\":" + std::to_string(t.source) + "}";
    }
    return s + "]}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mind_probe MATCH.rec\n");
        return 2;
    }
    const fels::mind::RerunResult r = fels::mind::rerunRecording(argv[1]);
    if (r.status != fels::mind::RerunResult::Status::Complete) {
        std::fprintf(stderr, "mind_probe: %s\n", r.message.c_str());
        return 1;
    }
    std::vector<size_t> planned;
    size_t nextAt = 0;
    for (size_t i = 0; i < r.frames.size(); ++i) {
        const MindFrame& m = r.frames[i].mind;
        if (i < nextAt || !m.seen || !m.plan.valid || m.planTarget < 0 ||
            m.planTarget >= static_cast<int>(m.rocks.size()))
            continue;
        const auto& t = m.rocks[m.planTarget];
        // Well inside the picture, so that its rings are all on screen.
        if (t.x < 80 || t.x > 944 || t.y < 200 || t.y > 820) continue;
        planned.push_back(i);
        nextAt = i + r.frames.size() / 12;
    }
    std::string out = "{\"planned\":[";
    for (size_t k = 0; k < planned.size(); ++k) out += (k ? "," : "") + std::to_string(planned[k]);
    out += "],\"frames\":[";
    bool first = true;
    for (size_t i = 0; i < r.frames.size(); ++i) {
        bool sample = i % 250 == 0;
        for (size_t p : planned) sample = sample || p == i;
        if (!sample) continue;
        out += (first ? "" : ",") + frameJson(i, r.frames[i].mind);
        first = false;
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}
