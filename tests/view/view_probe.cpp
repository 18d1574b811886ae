// For the browser test: where the objects of one recorded frame are, read from its display list
// on its own (not through the renderer), as JSON:
//   {"frame": N, "rocks": [[x, y, radius], ...], "anchors": [[x, y], ...]}
// rocks: the beam point and the size (screen units) of every rock call; anchors: every beam
// position, the points from which anything at all is drawn.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "format/shapes.h"
#include "view/replay.h"

namespace {

// Collision radii of the three rock sizes, by the scale they are drawn with.
int rockRadius(int scale) {
    return scale == 0 ? 32 : scale == 15 ? 16 : 8;
}

bool isRock(int address) {
    for (int outline = 1; outline <= 4; ++outline) {
        if (address == fels::shapes::rockAddress(outline)) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: view_probe MATCH.rec FRAME\n");
        return 2;
    }
    const uint32_t want = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    std::string rocks, anchors, error;
    bool found = false, complete = false;
    auto each = [&](const fels::view::MatchFrame& f) {
        if (f.info.index != want || found) return;
        found = true;
        int x = 0, y = 0, scale = 0;
        for (int i = 1; i < 512;) {
            int w = f.list[2 * i] | (f.list[2 * i + 1] << 8);
            int op = w >> 12;
            if (op == 11 || op == 13 || op == 14) break;
            if (op == 12) {
                if (isRock(w & 0xFFF)) {
                    rocks += (rocks.empty() ? "[" : ",[") + std::to_string(x) + "," +
                             std::to_string(y) + "," + std::to_string(rockRadius(scale)) + "]";
                }
                i += 1;
            } else if (op == 15) {
                i += 1;
            } else {
                if (i + 1 >= 512) break;
                int w2 = f.list[2 * i + 2] | (f.list[2 * i + 3] << 8);
                if (op == 10) {
                    y = w & 0x3FF;
                    x = w2 & 0x3FF;
                    scale = w2 >> 12;
                    anchors += (anchors.empty() ? "[" : ",[") + std::to_string(x) + "," +
                               std::to_string(y) + "]";
                }
                i += 2;
            }
        }
    };
    if (!fels::view::readMatchFrames(argv[1], each, complete, error)) {
        std::fprintf(stderr, "view_probe: %s\n", error.c_str());
        return 1;
    }
    if (!found) {
        std::fprintf(stderr, "view_probe: no frame %u in %s\n", want, argv[1]);
        return 1;
    }
    std::printf("{\"frame\": %u, \"rocks\": [%s], \"anchors\": [%s]}\n", want, rocks.c_str(),
                anchors.c_str());
    return 0;
}
