// felsserver as a function: from the parsed command line, sets up the network (or the
// in-process baseline), starts the player, plays the match, and writes the report, the JSON and
// the recording. server/main.cpp parses the command line and adds the real game rules.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "server/net/options.h"
#include "server/net/rules_interface.h"

namespace fels {

using RulesFactory = std::function<std::unique_ptr<Rules>(uint64_t seed, const GameOptions&)>;

struct ServerIo {
    std::FILE* out = stdout;  // the text report, unless an output is standard output ("-")
    std::FILE* err = stderr;  // error lines, the progress line, and then the text report
    // SIGINT and SIGTERM end the match with a report (a second one ends felsserver at once,
    // and the player's group with it); SIGPIPE is ignored, so a closed pipe is a write error.
    bool handleSignals = false;
};

// Exit statuses of felsserver.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPlayerExited = 3;
inline constexpr int kExitInterrupted = 130;

int runServer(const ServerOptions& options, const RulesFactory& makeRules, const ServerIo& io = {});

}  // namespace fels
