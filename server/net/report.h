// The match report: plain text on standard output, the same as JSON for --json.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/net/match.h"

namespace fels {

// How a player the server started ended, when it ended before the match did.
struct PlayerExit {
    bool signalled = false;
    int code = 0;  // exit status, or the signal number
};

// How the server ended a player that was still running when the match was over: SIGTERM to
// its process group, SIGKILL after the grace time.
struct PlayerStop {
    PlayerExit exit;
    double seconds = 0;  // from SIGTERM until the player was gone
};

// The layout of the JSON report. It goes up when a field changes its meaning or goes away;
// fields may be added within one schema.
inline constexpr int kReportSchema = 1;

struct MatchReport {
    std::string version;  // of felsserver, cli::projectVersion()
    std::string program;  // --run-player PATH, "baseline", or empty for a player started elsewhere
    std::vector<std::string> playerCommand;  // as started, its address last; empty if none was
    std::string server;                      // the address listened on; empty for the baseline
    uint64_t seed = 0;
    Pacing pacing = Pacing::Lockstep;
    double fps = 0;
    uint32_t frameLimit = 0;
    // --latency in frames. Shown only when set, so that reports without it read as before.
    uint32_t latencyFrames = 0;
    MatchResult result;
    std::optional<PlayerExit> playerExit;     // the player ended before the match did
    std::optional<PlayerStop> playerStopped;  // the server ended it after the match
    double wallSeconds = 0;                   // real time from the first wait for the client
};

std::string endText(EndReason end);
std::string formatReport(const MatchReport& report);
// One JSON object, one top-level field per line (nested values stay on their line), every
// string escaped as JSON requires; bytes that are not UTF-8 become U+FFFD.
std::string formatReportJson(const MatchReport& report);

// Hits of the player's shots over shots fired, 0 when none were fired.
double accuracy(const GameStats& stats);
// By the player's shots or by ramming.
int saucersDestroyed(const GameStats& stats);

}  // namespace fels
