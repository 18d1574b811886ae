// The command line of felsserver: one option table (cli/) from which the parsing, the errors
// and the help text all come. felsserver's main adds the live view's option to the same table.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "cli/options.h"
#include "server/net/match.h"

namespace fels {

struct ServerOptions {
    std::string bindText = "127.0.0.1";
    uint32_t bindAddress = 0x7f000001;  // host byte order
    // --bind was given. Without it a match with --run-player picks a free loopback address.
    bool bindGiven = false;
    uint64_t seed = kDefaultSeed;
    uint32_t frames = kDefaultMatchFrames;
    Pacing pacing = Pacing::Lockstep;
    double fps = kDefaultFps;
    bool continueAfterGameOver = false;
    std::string runPlayer;
    std::vector<std::string> playerArgs;  // --player-arg, in order; the address follows them
    std::string recordPath;               // "-" is standard output
    std::string jsonPath;
    bool baseline = false;
    // Fault probabilities in parts per million, as the match draws them and the recording
    // keeps them; the command line takes them as P, 0..1.
    uint32_t dropPpm = 0, dupPpm = 0, swapPpm = 0;
    uint32_t keysDelayFrames = 0;
    uint32_t latencyFrames = 0;
    int lateMs = kDefaultLateMs;
    int abortMs = kDefaultAbortMs;

    MatchOptions matchOptions() const;
    // The player's command line for the server at `address`: PATH, its arguments, the address.
    std::vector<std::string> playerCommand(const std::string& address) const;
};

// An option whose value P, a probability from 0 to 1, goes into `ppm` in parts per million;
// its help may say "{range}".
cli::Option probabilityOption(std::string longName, std::string help, uint32_t& ppm);

class ServerCommandLine {
  public:
    // Parsing fills `out`, which must outlive this table.
    explicit ServerCommandLine(ServerOptions& out);
    ServerCommandLine(const ServerCommandLine&) = delete;
    ServerCommandLine& operator=(const ServerCommandLine&) = delete;

    // The table, to add options of felsserver's main and to ask which options were given.
    cli::Parser& parser() { return parser_; }
    const cli::Parser& parser() const { return parser_; }

    // Parses the arguments after the program name: help and version to `out`, errors to `err`.
    cli::Outcome parse(std::span<const std::string> args, std::FILE* out = stdout,
                       std::FILE* err = stderr);

  private:
    cli::Parser parser_;
};

}  // namespace fels
