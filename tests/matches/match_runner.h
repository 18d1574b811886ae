// Whole matches of the built programs: felsserver with --run-player felsbot, many at once, each
// on a loopback address of its own, with what they wrote read back: the report, the JSON, and
// the player's lost-frame reports (felsserver puts the player's standard output on its
// standard error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fels::matches {

// "Latenz %d. %d Frames verloren." as the player prints it.
struct LostFrameReport {
    int latency = 0;
    int lost = 0;
    bool operator==(const LostFrameReport&) const = default;
};

struct MatchOutcome {
    std::vector<std::string> args;  // felsserver's arguments, --bind included
    int exitStatus = -1;            // felsserver's; -1 when it could not run or was stopped
    std::string error;              // why there is no exit status
    std::string report;             // standard output
    std::string err;                // standard error
    // Top-level fields of the JSON report, as written (strings with their quotes).
    std::map<std::string, std::string> json;
    std::vector<LostFrameReport> lostFrameReports;
    std::vector<std::string> otherErrLines;  // every other line of standard error

    bool hasField(const std::string& key) const { return json.count(key) == 1; }
    int64_t number(const std::string& key) const;    // 0 when missing or not a number
    std::string text(const std::string& key) const;  // a string field without its quotes
    // Played to the frame limit or to game over, the player still running at the end.
    bool playedThrough() const;
    // One line for failure messages: arguments, exit, how the match ended.
    std::string summary() const;
};

struct MatchPlan {
    std::string server;        // felsserver
    std::string player;        // felsbot
    int parallel = 4;          // matches at once
    int firstOctet = 160;      // match i binds octet firstOctet + i of the loopback block
    int timeoutSeconds = 900;  // a match still running then is stopped
};

// Runs `felsserver --bind ADDR --json FILE --run-player PLAYER ARGS...` for each entry of
// `argLists`. A match whose address is taken (a build tree whose loopback block came out the
// same) is run again on the same octet of the next free net.
std::vector<MatchOutcome> runMatches(const MatchPlan& plan,
                                     const std::vector<std::vector<std::string>>& argLists);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// Parses felsserver's JSON report (one field per line, as it writes it).
std::map<std::string, std::string> parseJsonFields(const std::string& json);
// Splits standard error into lost-frame reports and other lines. A report cut short at the very
// end, without its newline, is neither.
void parseErr(const std::string& err, std::vector<LostFrameReport>& reports,
              std::vector<std::string>& other);

// The median; the mean of the two middle values for an even count. 0 when empty.
double median(std::vector<double> values);

// Cores to use for parallel matches: the machine's, at least 1.
int availableCores();

// A child process of `pid` (the player a felsserver started), from /proc.
std::optional<int> childOf(int pid);
// The UDP sockets that process `pid` holds, from /proc: felsserver has a second one on its
// port for its client once it has one.
struct UdpSocketState {
    uint16_t port = 0;         // local port (of the first socket listed)
    uint64_t queuedBytes = 0;  // received and not yet read, kernel overhead included; all sockets
    uint64_t dropped = 0;      // datagrams dropped for want of room in the receive buffers
};
std::optional<UdpSocketState> udpSocketOf(int pid);
// Resident memory of process `pid` in kB (VmRSS), from /proc.
std::optional<int64_t> residentKb(int pid);

}  // namespace fels::matches
