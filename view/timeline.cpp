/*
 * Finds the marks of a match by comparing each frame's objects with those of the frame before, and
 * writes marks as JSON. The builder remembers only the last frame, so frames must come in match
 * order. The string escaping here also serves the page's banner.
 */
#include "view/timeline.h"

#include <cstdio>

namespace fels::view {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, are not taken for control characters and
    // pass through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            // Also '<' and '>', so that no text can close the page's script element.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

std::string numbers(const std::vector<uint32_t>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ",";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

std::string keyJson(char key) {
    return key == 0 ? "null" : jsonString(std::string(1, key));
}

}  // namespace

std::string TimelineMarks::json() const {
    std::string out = "{\"id\":" + jsonString(id) + ",\"label\":" + jsonString(label) +
                      ",\"color\":" + jsonString(color) + ",\"frames\":" + numbers(frames);
    // Left out when empty; otherwise entry i belongs to frames[i].
    if (!lengths.empty()) out += ",\"lengths\":" + numbers(lengths);
    if (!notes.empty()) {
        out += ",\"notes\":[";
        for (size_t i = 0; i < notes.size(); ++i) out += (i ? "," : "") + jsonString(notes[i]);
        out += "]";
    }
    return out + ",\"next\":" + keyJson(nextKey) + ",\"previous\":" + keyJson(previousKey) + "}";
}

void TimelineBuilder::add(uint32_t index, ListBytes list, bool dropped) {
    const ListObjects now = readListObjects(list);
    // The first frame has no predecessor; without this check a saucer already in it would be
    // marked as appearing.
    if (any_) {
        if (last_.ship && !now.ship) ships_.frames.push_back(index);
        if (last_.rocks > 0 && now.rocks == 0) waves_.frames.push_back(index);
        if (!last_.saucer && now.saucer) saucers_.frames.push_back(index);
    }
    if (dropped) {
        // Dropped frames 40, 41 and 42 make one mark at 40 with length 3; a dropped 50 then starts
        // a new one. After a dropped frame lengths has an entry to extend.
        if (lastDropped_ && any_ && index == lastIndex_ + 1) {
            ++dropped_.lengths.back();
        } else {
            dropped_.frames.push_back(index);
            dropped_.lengths.push_back(1);
        }
    }
    any_ = true;
    last_ = now;
    lastDropped_ = dropped;
    lastIndex_ = index;
}

}  // namespace fels::view
