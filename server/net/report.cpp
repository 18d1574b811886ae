#include "server/net/report.h"

#include <cstdio>

namespace fels {

namespace {

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string pacingText(const MatchReport& r) {
    return r.pacing == Pacing::Lockstep ? "lockstep" : fixed(r.fps, 3) + " fps";
}

std::string exitText(const PlayerExit& e) {
    return e.signalled ? "killed by signal " + std::to_string(e.code)
                       : "exited with status " + std::to_string(e.code);
}

// Names are printable ASCII already; only the two characters JSON reserves need escaping.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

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
    return "?";
}

std::string formatReport(const MatchReport& r) {
    const MatchResult& m = r.result;
    const GameStats& s = m.stats;
    std::string out;
    auto line = [&out](const char* label, const std::string& value) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%-19s", label);
        out += buf + value + "\n";
    };
    line("player", m.name ? (m.name->empty() ? "(empty name)" : *m.name) : "(no name sent)");
    if (!r.program.empty()) line("program", r.program);
    if (m.client) line("client", formatEndpoint(*m.client));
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
    line("frames dropped", std::to_string(m.framesDropped));
    line("frames duplicated", std::to_string(m.framesDuplicated));
    line("frames swapped", std::to_string(m.framesSwapped));
    line("datagrams ignored", std::to_string(m.ignored()) + " (" +
                                  std::to_string(m.ignoredInvalid) + " malformed, " +
                                  std::to_string(m.ignoredStrangers) + " from other senders)");
    if (r.playerExit) line("player exit", exitText(*r.playerExit));
    return out;
}

std::string formatReportJson(const MatchReport& r) {
    const MatchResult& m = r.result;
    const GameStats& s = m.stats;
    std::string out = "{\n";
    auto field = [&out](const char* key, const std::string& value, bool last = false) {
        out += std::string("  \"") + key + "\": " + value + (last ? "\n" : ",\n");
    };
    field("player", m.name ? jsonString(*m.name) : "null");
    field("program", r.program.empty() ? "null" : jsonString(r.program));
    field("client", m.client ? jsonString(formatEndpoint(*m.client)) : "null");
    field("seed", std::to_string(r.seed));
    field("pacing", jsonString(r.pacing == Pacing::Lockstep ? "lockstep" : "realtime"));
    field("fps", r.pacing == Pacing::Lockstep ? "null" : fixed(r.fps, 3));
    if (r.latencyFrames > 0) field("latency_frames", std::to_string(r.latencyFrames));
    field("frames_played", std::to_string(m.framesPlayed));
    field("frame_limit", std::to_string(r.frameLimit));
    field("ended", jsonString(endText(m.end)));
    field("score", std::to_string(s.score));
    field("waves_cleared", std::to_string(s.wavesCleared));
    field("ships_lost", std::to_string(s.shipsLost));
    field("shots_fired", std::to_string(s.shotsFired));
    field("hits", "{\"large_rock\": " + std::to_string(s.hitsLargeRock) +
                      ", \"medium_rock\": " + std::to_string(s.hitsMediumRock) +
                      ", \"small_rock\": " + std::to_string(s.hitsSmallRock) +
                      ", \"large_saucer\": " + std::to_string(s.hitsLargeSaucer) +
                      ", \"small_saucer\": " + std::to_string(s.hitsSmallSaucer) + "}");
    field("accuracy", fixed(accuracy(s), 4));
    field("saucers_destroyed", std::to_string(saucersDestroyed(s)));
    field("rocks_rammed", std::to_string(s.rocksRammed));
    field("late_answers", std::to_string(m.lateAnswers));
    field("frames_dropped", std::to_string(m.framesDropped));
    field("frames_duplicated", std::to_string(m.framesDuplicated));
    field("frames_swapped", std::to_string(m.framesSwapped));
    field("datagrams_ignored", std::to_string(m.ignored()));
    field("ignored_malformed", std::to_string(m.ignoredInvalid));
    field("ignored_other_senders", std::to_string(m.ignoredStrangers));
    if (r.playerExit) {
        field("player_exit",
              std::string("{\"signalled\": ") + (r.playerExit->signalled ? "true" : "false") +
                  ", \"code\": " + std::to_string(r.playerExit->code) + "}",
              true);
    } else {
        field("player_exit", "null", true);
    }
    return out + "}\n";
}

}  // namespace fels
