// The command line of felsserver.
#pragma once

#include <span>
#include <string>

#include "server/net/match.h"

namespace fels {

struct ServerOptions {
    bool help = false;
    std::string bindText = "127.0.0.1";
    uint32_t bindAddress = 0x7f000001;  // host byte order
    uint64_t seed = kDefaultSeed;
    uint32_t frames = kDefaultMatchFrames;
    Pacing pacing = Pacing::Lockstep;
    double fps = kDefaultFps;
    bool continueAfterGameOver = false;
    std::string runPlayer;
    std::string recordPath;
    std::string jsonPath;
    bool baseline = false;
    double drop = 0, dup = 0, swap = 0;  // probabilities 0..1
    uint32_t keysDelayFrames = 0;
    uint32_t latencyFrames = 0;
    int lateMs = kDefaultLateMs;
    int abortMs = kDefaultAbortMs;

    MatchOptions matchOptions() const;
};

// Parses the arguments after the program name. False with a one-line message in `error`.
bool parseOptions(std::span<const std::string> args, ServerOptions& out, std::string& error);

std::string usageText();

}  // namespace fels
