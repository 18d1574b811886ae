// One match as one JSON line: what felsarena writes per seed and what --summary and --compare
// read back. Field names are those of felsserver's JSON report for what both hold, from one
// table (server/net/match_fields.h); the arena's own are `score_by_minute`, `player_version`
// and the conditions (`drop`, `keys_delay`, `continue`, and for a timed link `delay_up_ms`,
// `delay_down_ms`, `jitter_ms`, `step_ms`), which a summary needs to tell whether lines belong
// together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arena/in_process.h"

namespace arena {

struct MatchLine {
    uint64_t seed = 0;
    uint32_t framesPlayed = 0;
    std::string ended;  // "frame limit", "game over", ... as felsserver's report says
    int64_t score = 0;
    int64_t wavesCleared = 0;
    int64_t shipsLost = 0;
    int64_t shotsFired = 0;
    int64_t hitsLargeRock = 0;
    int64_t hitsMediumRock = 0;
    int64_t hitsSmallRock = 0;
    int64_t hitsLargeSaucer = 0;
    int64_t hitsSmallSaucer = 0;
    double accuracy = 0;  // hits over shots fired, 0..1, four decimals
    int64_t saucersDestroyed = 0;
    int64_t rocksRammed = 0;
    int64_t lateAnswers = 0;
    int64_t answersOverwritten = 0;  // timed links only
    int64_t framesDropped = 0;
    std::vector<int64_t> scoreByMinute;
    std::string playerVersion;
    Conditions conditions;  // frame_limit, drop, keys_delay, continue

    bool operator==(const MatchLine&) const = default;
};

MatchLine lineOf(const Played& played, const Conditions& c, std::string_view playerVersion);

// One line of JSON, without the line break.
std::string formatLine(const MatchLine& line);

// Parses one line as formatLine writes it (any field order, extra fields ignored). A line of an
// older build without `latency_frames` had no latency: 0. False with the reason in `error`.
bool parseLine(std::string_view text, MatchLine& out, std::string& error);

// The longest line readLines takes; a match line is some 600 bytes.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Every line of a file ("-" reads standard input). Blank lines are skipped; a malformed line,
// a file without lines or one that cannot be read is an error naming the file and line, and
// saying what the file is instead when it is one JSON document (felsserver's --json report).
bool readLines(const std::string& path, std::vector<MatchLine>& out, std::string& error);

}  // namespace arena
