// The match report: plain text on standard output, the same as JSON for --json.
#pragma once

#include <optional>
#include <string>

#include "server/net/match.h"

namespace fels {

// How a player the server started ended, when it ended before the match did.
struct PlayerExit {
    bool signalled = false;
    int code = 0;  // exit status, or the signal number
};

struct MatchReport {
    std::string program;  // --run-player PATH, "baseline", or empty for a player started elsewhere
    uint64_t seed = 0;
    Pacing pacing = Pacing::Lockstep;
    double fps = 0;
    uint32_t frameLimit = 0;
    // --latency in frames. Shown only when set, so that reports without it read as before.
    uint32_t latencyFrames = 0;
    MatchResult result;
    std::optional<PlayerExit> playerExit;
};

std::string endText(EndReason end);
std::string formatReport(const MatchReport& report);
std::string formatReportJson(const MatchReport& report);

// Hits of the player's shots over shots fired, 0 when none were fired.
double accuracy(const GameStats& stats);
// By the player's shots or by ramming.
int saucersDestroyed(const GameStats& stats);

}  // namespace fels
