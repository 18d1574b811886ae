/*
 * Renders one MatchReport in two forms, aligned text lines for people and a JSON object for tools.
 * Both take accuracy, saucer counts and the reason for the end from the same small functions, so
 * they cannot disagree on them. They treat absent values differently: an unknown client, for one,
 * has no line in the text but is null in the JSON, while both skip a few counters that are zero.
 * Fields appear in the order they are added, so moving a statement moves its output. Neither
 * function writes anywhere; each returns the finished string.
 */
#include "server/net/report.h"

#include "server/net/match_fields.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>

namespace fels {

namespace {

using Json = nlohmann::ordered_json;

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A number rounded to `decimals` places, so that the JSON shows no more than the text does.
double rounded(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

std::string pacingText(const MatchReport& r) {
    return r.pacing == Pacing::Lockstep ? "lockstep" : fixed(r.fps, 3) + " fps";
}

std::string exitText(const PlayerExit& e) {
    return e.signalled ? "killed by signal " + std::to_string(e.code)
                       : "exited with status " + std::to_string(e.code);
}

// Text from the command line as the text report shows it: control characters become '?',
// so that a path cannot move the cursor of the terminal that reads the report.
std::string printable(const std::string& s) {
    std::string out = s;
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 letters, would
    // compare as negative and turn into '?'.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// One argument as a shell would take it back: bare when plain, else in single quotes.
std::string shellWord(const std::string& s) {
    // An empty argument is never plain, as it would vanish from the command line; it comes out as
    // ''.
    const bool plain = !s.empty() && s.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "abcdefghijklmnopqrstuvwxyz"
                                         "0123456789_./:=,+-@%") == std::string::npos;
    if (plain) return s;
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return printable(out + "'");
}

Json exitJson(const PlayerExit& e) {
    return Json{{"signalled", e.signalled}, {"code", e.code}};
}

// A value on one line: ", " between members and ": " after keys, as the report always had.
std::string oneLine(const Json& v) {
    // Names and paths may hold bytes that are not UTF-8; with the default handler dump() would
    // throw on them, with this one it writes U+FFFD instead.
    constexpr auto kReplace = Json::error_handler_t::replace;
    // dump() without indentation puts no space after ',' and ':', so containers are assembled here
    // by recursion and only keys and plain values go through dump(), which escapes them. An exit
    // becomes {"signalled": true, "code": 9}.
    if (v.is_object()) {
        std::string out = "{";
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it != v.begin()) out += ", ";
            out += Json(it.key()).dump(-1, ' ', false, kReplace) + ": " + oneLine(it.value());
        }
        return out + "}";
    }
    if (v.is_array()) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) out += (i > 0 ? ", " : "") + oneLine(v[i]);
        return out + "]";
    }
    return v.dump(-1, ' ', false, kReplace);
}

}  // namespace
// A match without a shot gives 0 instead of a division by zero. 3 hits from 4 shots give 0.75:
// 75.0 % in the text, 0.75 in the JSON.
double accuracy(const GameStats& s) {
    return s.shotsFired > 0 ? static_cast<double>(s.hits()) / s.shotsFired : 0.0;
}

int saucersDestroyed(const GameStats& s) {
    return s.saucersDestroyed;
}

std::string endText(EndReason end) {
    switch (end) {
        case EndReason::FrameLimit:
            return "frame limit";
        case EndReason::GameOver:
            return "game over";
        case EndReason::PlayerSilent:
            return "player silent";
        case EndReason::PlayerExited:
            return "player exited";
        case EndReason::Interrupted:
            return "interrupted";
    }
    // Reached only by a value outside the cases above. A new reason needs its own case, and its
    // text appears in the JSON as well.
    return "?";
}

std::string formatReport(const MatchReport& r) {
    const MatchResult& m = r.result;
    const GameStats& s = m.stats;
    std::string out;
    // Pads labels to 19 columns so that values line up. The longest label here has 17 characters;
    // one of 19 or more would touch its value, and one over 31 would be cut.
    auto line = [&out](const char* label, const std::string& value) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%-19s", label);
        out += buf + value + "\n";
    };
    // No name and an empty name are kept apart here, as they are in the JSON by null and an empty
    // string.
    line("player",
         m.name ? (m.name->empty() ? "(empty name)" : printable(*m.name)) : "(no name sent)");
    if (!r.program.empty()) line("program", printable(r.program));
    if (!r.playerCommand.empty()) {
        std::string command;
        for (const auto& a : r.playerCommand)
            command += (command.empty() ? "" : " ") + shellWord(a);
        line("command", command);
    }
    if (m.client) line("client", formatEndpoint(*m.client));
    if (!r.server.empty()) line("server", r.server);
    line("seed", std::to_string(r.seed));
    line("pacing", pacingText(r));
    if (r.latencyFrames > 0) line("latency", std::to_string(r.latencyFrames) + " frames");
    line("frames played", std::to_string(m.framesPlayed) + " of " + std::to_string(r.frameLimit));
    line("ended", endText(m.end));
    line("score", std::to_string(s.score));
    line("waves cleared", std::to_string(s.wavesCleared));
    line("ships lost", std::to_string(s.shipsLost));
    line("shots fired", std::to_string(s.shotsFired));
    line("hits", "large rocks " + std::to_string(s.hitsLargeRock) + ", medium rocks " +
                     std::to_string(s.hitsMediumRock) + ", small rocks " +
                     std::to_string(s.hitsSmallRock) + ", large saucers " +
                     std::to_string(s.hitsLargeSaucer) + ", small saucers " +
                     std::to_string(s.hitsSmallSaucer));
    line("accuracy", fixed(100.0 * accuracy(s), 1) + " %");
    line("saucers destroyed", std::to_string(saucersDestroyed(s)));
    line("rocks rammed", std::to_string(s.rocksRammed));
    line("late answers", std::to_string(m.lateAnswers));
    // Only real time can overwrite an answer; reports without any read as before.
    if (m.answersOverwritten > 0) line("overwritten", std::to_string(m.answersOverwritten));
    line("frames dropped", std::to_string(m.framesDropped));
    line("frames duplicated", std::to_string(m.framesDuplicated));
    line("frames swapped", std::to_string(m.framesSwapped));
    // Only a player that saw no frame for a while sends its first keys again.
    if (m.keysResent > 0) line("keys re-sent", std::to_string(m.keysResent));
    line("datagrams ignored", std::to_string(m.ignored()) + " (" +
                                  std::to_string(m.ignoredInvalid) + " malformed, " +
                                  std::to_string(m.ignoredStrangers) + " from other senders)");
    if (r.playerExit) line("player exit", exitText(*r.playerExit));
    // PlayerProcess::stop() returns a PlayerStop only for a child still running when it was
    // called; its seconds run from the SIGTERM until the child is reaped.
    if (r.playerStopped)
        line("player stopped", exitText(r.playerStopped->exit) + ", " +
                                   fixed(r.playerStopped->seconds, 2) + " s after SIGTERM");
    line("wall time", fixed(r.wallSeconds, 3) + " s");
    if (!r.version.empty()) line("version", printable(r.version));
    return out;
}

std::string formatReportJson(const MatchReport& r) {
    const MatchResult& m = r.result;
    const GameStats& s = m.stats;
    Json doc;
    doc["schema"] = kReportSchema;
    doc["version"] = r.version;
    doc["player"] = m.name ? Json(*m.name) : Json();
    doc["program"] = r.program.empty() ? Json() : Json(r.program);
    doc["player_command"] = r.playerCommand.empty() ? Json() : Json(r.playerCommand);
    doc["client"] = m.client ? Json(formatEndpoint(*m.client)) : Json();
    doc["server"] = r.server.empty() ? Json() : Json(r.server);
    namespace field = match_field;
    doc[field::kSeed] = r.seed;
    doc["pacing"] = r.pacing == Pacing::Lockstep ? "lockstep" : "realtime";
    doc["fps"] = r.pacing == Pacing::Lockstep ? Json() : Json(rounded(r.fps, 3));
    if (r.latencyFrames > 0) doc[field::kLatencyFrames] = r.latencyFrames;
    doc[field::kFramesPlayed] = m.framesPlayed;
    doc[field::kFrameLimit] = r.frameLimit;
    doc[field::kEnded] = endText(m.end);
    doc[field::kScore] = s.score;
    doc[field::kWavesCleared] = s.wavesCleared;
    doc[field::kShipsLost] = s.shipsLost;
    doc[field::kShotsFired] = s.shotsFired;
    // Same order as field::kHitKinds, whose size bounds the loop: a kind added there needs its
    // count here at the same position, or the loop reads past the array.
    const int hits[] = {s.hitsLargeRock, s.hitsMediumRock, s.hitsSmallRock, s.hitsLargeSaucer,
                        s.hitsSmallSaucer};
    // The reference points into doc, which stores its members in a vector; adding another key may
    // move them, so byKind is to be filled before that.
    Json& byKind = doc[field::kHits] = Json::object();
    for (size_t i = 0; i < field::kHitKinds.size(); ++i) byKind[field::kHitKinds[i]] = hits[i];
    // A ratio, not a percentage; four places match the text's one decimal of a percent: 1 hit from
    // 3 shots is 0.3333 here and 33.3 % there.
    doc[field::kAccuracy] = rounded(accuracy(s), 4);
    doc[field::kSaucersDestroyed] = saucersDestroyed(s);
    doc[field::kRocksRammed] = s.rocksRammed;
    doc[field::kLateAnswers] = m.lateAnswers;
    if (m.answersOverwritten > 0) doc[field::kAnswersOverwritten] = m.answersOverwritten;
    doc[field::kFramesDropped] = m.framesDropped;
    doc["frames_duplicated"] = m.framesDuplicated;
    doc["frames_swapped"] = m.framesSwapped;
    if (m.keysResent > 0) doc["keys_resent"] = m.keysResent;
    doc["datagrams_ignored"] = m.ignored();
    doc["ignored_malformed"] = m.ignoredInvalid;
    doc["ignored_other_senders"] = m.ignoredStrangers;
    doc["player_exit"] = r.playerExit ? exitJson(*r.playerExit) : Json();
    if (r.playerStopped) {
        Json stop = exitJson(r.playerStopped->exit);
        stop["seconds"] = rounded(r.playerStopped->seconds, 3);
        doc["player_stopped"] = stop;
    } else {
        doc["player_stopped"] = Json();
    }
    doc["wall_seconds"] = rounded(r.wallSeconds, 3);

    // One top-level field per line: tools read the report line by line.
    std::string out = "{\n";
    // Newlines inside strings come out of dump() escaped, so no value can break its line.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        out += "  " + oneLine(Json(it.key())) + ": " + oneLine(it.value());
        out += std::next(it) == doc.end() ? "\n" : ",\n";
    }
    return out + "}\n";
}

}  // namespace fels
