/*
 * Runs batches of felsserver processes side by side and turns what each wrote into a MatchOutcome.
 * runMatches keeps a list of running matches: start gives one an address and spawns it with its
 * output sent to files, a polling loop waits for the exit, and collect parses those files into the
 * outcome at the match's own index. Everything happens on the calling thread, so no locking is
 * needed. The functions at the end read /proc, so that a test can watch a live process by its pid.
 */
#include "tests/matches/match_runner.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/server/free_address.h"

extern char** environ;

namespace fels::matches {

namespace fs = std::filesystem;

// Reads to end of file without asking for the size, which matters for /proc files, since they
// report a size of 0.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// Octets wrap within 1 to 254, so 0 and 255 are not handed out.
constexpr int kLastOctet = 254;

// One match on its way: its files, its process, the address nets tried so far.
struct Running {
    // Position in both argLists and the outcomes, which ties the process to its result whatever
    // order the matches end in.
    size_t index = 0;
    std::vector<std::string> args;
    fs::path dir;
    int octet = 0;
    int net = 0;
    pid_t pid = -1;
    Clock::time_point started;
};

// Spawns the match in r. r.net is the net to begin with on entry and the net of the address in use
// afterwards, which lets a retry continue from the one after it. On false no process was left
// behind to wait for.
bool start(Running& r, const MatchPlan& plan, const std::vector<std::string>& userArgs,
           std::string& error) {
    const uint32_t address = test::freeServerAddress(r.octet, r.net);
    if (address == 0) {
        error = "no free loopback address for octet " + std::to_string(r.octet);
        return false;
    }
    r.net = test::netOf(address);
    r.args = {"--bind",       test::dotted(address),
              "--json",       (r.dir / "json").string(),
              "--run-player", plan.player};
    r.args.insert(r.args.end(), userArgs.begin(), userArgs.end());

    // These pointers refer to the strings in `program` and r.args, so neither may change until
    // posix_spawn has returned. `program` is a copy because argv needs writable characters and the
    // plan is const.
    std::vector<char*> argv;
    std::string program = plan.server;
    argv.push_back(program.data());
    for (auto& a : r.args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC lets a retry in the same directory begin with empty output, without the failed
    // attempt's "address in use" text. The path is a temporary, which is fine because the call
    // copies it.
    posix_spawn_file_actions_addopen(&fa, 1, (r.dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (r.dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // posix_spawn returns the error number itself instead of setting errno, hence strerror(rc)
    // below.
    const int rc = posix_spawn(&r.pid, plan.server.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        error = "cannot start " + plan.server + ": " + std::strerror(rc);
        return false;
    }
    r.started = Clock::now();
    return true;
}

// Call only after waitpid has reaped the process: `status` is its wait status, and the files have
// the server's full output only then.
void collect(const Running& r, int status, MatchOutcome& o) {
    o.args = r.args;
    o.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status))
        o.error = "felsserver killed by signal " + std::to_string(WTERMSIG(status));
    o.report = readFile(r.dir / "out");
    o.err = readFile(r.dir / "err");
    o.json = parseJsonFields(readFile(r.dir / "json"));
    parseErr(o.err, o.lostFrameReports, o.otherErrLines);
}

}  // namespace

// Reads the leading integer only: 59940 gives 59940, but 0.67 gives 0, as does a quoted string.
int64_t MatchOutcome::number(const std::string& key) const {
    const auto it = json.find(key);
    if (it == json.end()) return 0;
    return std::strtoll(it->second.c_str(), nullptr, 10);
}

// Strips one pair of quotes and decodes no escapes. An unquoted value comes back as it stands, so
// a JSON null is the text "null", while a missing field is "".
std::string MatchOutcome::text(const std::string& key) const {
    const auto it = json.find(key);
    if (it == json.end()) return "";
    const std::string& v = it->second;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

// A report without player_exit fails here, since its text is "" and not "null".
bool MatchOutcome::playedThrough() const {
    if (exitStatus != 0 || text("player_exit") != "null") return false;
    const std::string ended = text("ended");
    if (ended == "game over") return true;
    return ended == "frame limit" && number("frames_played") == number("frame_limit");
}

std::string MatchOutcome::summary() const {
    std::string s = "felsserver";
    for (const auto& a : args) s += " " + a;
    s += ": exit " + std::to_string(exitStatus);
    if (!error.empty()) s += " (" + error + ")";
    s += ", ended " + text("ended") + " after " + std::to_string(number("frames_played")) +
         " frames, score " + std::to_string(number("score")) + ", player exit " +
         text("player_exit");
    if (!otherErrLines.empty()) s += ", standard error: " + otherErrLines.front();
    return s;
}

std::vector<MatchOutcome> runMatches(const MatchPlan& plan,
                                     const std::vector<std::vector<std::string>>& argLists) {
    // Sized once and never grown, so references into it stay valid, and results keep the order of
    // argLists.
    std::vector<MatchOutcome> outcomes(argLists.size());
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/fels-matches-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) {
        for (auto& o : outcomes) o.error = "cannot make a temporary directory";
        return outcomes;
    }
    const fs::path root = made;

    std::vector<Running> running;
    size_t next = 0;
    // At least one slot; with none, no match would start and the loop would never end.
    const size_t parallel = static_cast<size_t>(std::max(1, plan.parallel));
    while (next < argLists.size() || !running.empty()) {
        while (next < argLists.size() && running.size() < parallel) {
            Running r;
            r.index = next;
            r.dir = root / std::to_string(next);
            fs::create_directories(r.dir);
            // With firstOctet 160, match 94 gets 1 + 253 = 254 and match 95 wraps to 1 + 0 = 1.
            r.octet = 1 + (plan.firstOctet - 1 + static_cast<int>(next)) % kLastOctet;
            std::string error;
            if (start(r, plan, argLists[next], error)) {
                running.push_back(r);
            } else {
                // A match that cannot start takes no slot; the inner loop goes straight on to the
                // next one.
                outcomes[next].error = error;
            }
            ++next;
        }
        std::this_thread::sleep_for(kPollInterval);
        // Each pass either steps past a match that is still running or was restarted, or erases a
        // finished one and takes the iterator erase returns.
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            // WNOHANG makes this return 0 while the process runs, so one long match does not hold
            // up the others.
            const pid_t done = waitpid(it->pid, &status, WNOHANG);
            if (done == 0 &&
                Clock::now() - it->started > std::chrono::seconds(plan.timeoutSeconds)) {
                kill(it->pid, SIGKILL);
                // Blocks until the killed process is reaped, which leaves no zombie and fills in
                // `status` for collect.
                waitpid(it->pid, &status, 0);
                outcomes[it->index].error =
                    "stopped after " + std::to_string(plan.timeoutSeconds) + " s";
            } else if (done == 0) {
                ++it;
                continue;
            }
            MatchOutcome& o = outcomes[it->index];
            collect(*it, status, o);
            // Another build's tests hold the address: the same match on the next net.
            if (o.exitStatus == 1 && o.err.find("address in use") != std::string::npos &&
                it->net + 1 < test::kAddressNets) {
                ++it->net;
                std::string error;
                if (start(*it, plan, argLists[it->index], error)) {
                    // Drops all of the failed attempt's results. parseErr appends to its vectors,
                    // so old lines would otherwise mix with the new ones. The timeout also begins
                    // anew, as start sets `started`.
                    o = MatchOutcome{};
                    ++it;
                    continue;
                }
                // The outcome keeps the first attempt's exit status and output, with the reason
                // the retry could not start.
                o.error = error;
            }
            it = running.erase(it);
        }
    }
    // The outcomes already hold the file contents, so a failed removal is ignored rather than
    // thrown.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return outcomes;
}

std::map<std::string, std::string> parseJsonFields(const std::string& json) {
    std::map<std::string, std::string> fields;
    std::istringstream in(json);
    std::string line;
    // `  "key": value,` at the top level; nested objects stay on their line.
    while (std::getline(in, line)) {
        // Exactly two spaces and a quote: a line indented deeper has a space in the third place
        // and is skipped.
        if (line.rfind("  \"", 0) != 0) continue;
        const size_t keyEnd = line.find("\": ", 3);
        if (keyEnd == std::string::npos) continue;
        // For `  "score": 59940,` the key starts at 3 and keyEnd is 8, so the value starts at 11
        // and loses its comma below.
        std::string value = line.substr(keyEnd + 3);
        if (!value.empty() && value.back() == ',') value.pop_back();
        fields[line.substr(3, keyEnd - 3)] = value;
    }
    return fields;
}

// Appends to both vectors without clearing them.
void parseErr(const std::string& err, std::vector<LostFrameReport>& reports,
              std::vector<std::string>& other) {
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        // A player stopped by a signal in the middle of a report that crossed a page of the file
        // leaves the report's first part without its newline: a report it did not finish.
        static const std::string kReportStart = "Latenz ";
        // getline sets eof when it ends a line for lack of a newline. err.back() is valid, as an
        // empty text yields no line.
        const bool unterminated = in.eof() && err.back() != '\n';
        // Tested both ways round because the cut can fall after the report's start ("Latenz 5. 3
        // Fr") or inside it ("Lat"). Other unterminated lines are kept below.
        if (unterminated && (line.rfind(kReportStart, 0) == 0 || kReportStart.rfind(line, 0) == 0))
            continue;
        // Exactly the report as the player prints it, or some other line.
        LostFrameReport r;
        // sscanf returns 2 once both numbers are read, whatever follows them, so the report is
        // printed again and compared whole. Two 11-character numbers make 48 characters, which fit
        // in the buffer.
        bool isReport = std::sscanf(line.c_str(), "Latenz %d. %d", &r.latency, &r.lost) == 2;
        if (isReport) {
            char printed[64];
            std::snprintf(printed, sizeof printed, "Latenz %d. %d Frames verloren.", r.latency,
                          r.lost);
            isReport = line == printed;
        }
        if (isReport) {
            reports.push_back(r);
        } else {
            other.push_back(line);
        }
    }
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int availableCores() {
    // The cores this process may run on, which a CI runner or taskset may keep below the
    // machine's.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Returns the first match in directory order, so with several children which one comes back is not
// fixed.
std::optional<int> childOf(int pid) {
    // Every process's parent is the fourth field of its stat line, after the name in brackets.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read; the text is then empty, has no
        // bracket and is skipped.
        const std::string stat = readFile(entry.path() / "stat");
        // The last bracket, because a process name may itself contain brackets and spaces. From
        // "812 (felsbot) S 790" the rest is " S 790", so childOf(790) gives 812.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        if (rest >> state >> parent && parent == pid) return std::stoi(name);
    }
    return std::nullopt;
}

// Gives nullopt when none of the process's sockets is in the table. Only IPv4 sockets are counted,
// as IPv6 ones are listed in a separate table.
std::optional<UdpSocketState> udpSocketOf(int pid) {
    // The process's socket inodes, looked up in its network namespace's UDP table, whose lines
    // read "sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ref pointer
    // drops", addresses, ports and queues in hexadecimal.
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        // "socket:[12345]" has 14 characters: skipping 8 and taking 14 - 9 = 5 leaves the inode,
        // 12345.
        if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    std::ifstream table(proc / "net" / "udp");
    std::string line;
    std::getline(table, line);  // the heading
    std::optional<UdpSocketState> found;
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode,
            ref, pointer;
        uint64_t drops = 0;
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode >> ref >> pointer >> drops))
            continue;
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
        if (!found) found = UdpSocketState{};
        // Only the first socket with a port sets it; "0100007F:1F90" gives 0x1F90 = 8080.
        if (found->port == 0)
            found->port =
                static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        // The receive queue is the part after the colon: "00000000:00000300" adds 768 bytes.
        found->queuedBytes += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        found->dropped += drops;
    }
    return found;
}

std::optional<int64_t> residentKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // strtoll skips the blanks after the tag and stops before " kB". A process that has gone, or a
    // zombie, has no such line and gives nullopt.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
    return std::nullopt;
}

}  // namespace fels::matches
