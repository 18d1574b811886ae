// felsserver as a function: parses the command line, sets up the network (or the in-process
// baseline), starts the player, plays the match, and writes the report, the JSON and the
// recording. server/main.cpp only adds the real game rules.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "server/net/rules.h"

namespace fels {

using RulesFactory = std::function<std::unique_ptr<Rules>(uint64_t seed, const GameOptions&)>;

struct ServerIo {
    std::FILE* out = stdout;     // the report, --help
    std::FILE* err = stderr;     // error lines, the progress line
    bool handleSignals = false;  // SIGINT and SIGTERM end the match with a report
};

// Exit statuses of felsserver.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPlayerExited = 3;
inline constexpr int kExitInterrupted = 130;

int runServer(std::span<const std::string> args, const RulesFactory& makeRules,
              const ServerIo& io = {});

}  // namespace fels
