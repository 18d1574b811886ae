#include "server/net/socket_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace fels {

namespace {

// The inodes of the sockets in `table` (the lines of /proc/net/udp: "sl local rem st ..."; the
// local address as the network-order word in hexadecimal, then the port) bound to `from`'s
// port on its address or on the wildcard address.
std::vector<std::string> socketsOf(const Endpoint& from, const std::string& table) {
    std::vector<std::string> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        const uint32_t word =
            static_cast<uint32_t>(std::strtoul(local.substr(0, colon).c_str(), nullptr, 16));
        const auto port =
            static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
        const uint32_t address = ntohl(word);
        if (port == from.port && (address == from.address || address == 0)) inodes.push_back(inode);
    }
    return inodes;
}

// Whether process `pid` holds one of `inodes` among its descriptors.
bool holds(const std::string& procRoot, const std::string& pid,
           const std::vector<std::string>& inodes) {
    const std::string fdDir = procRoot + "/" + pid + "/fd";
    DIR* d = opendir(fdDir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    char target[64];
    for (dirent* e; !found && (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        const std::string link = fdDir + "/" + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const std::string t(target);
        if (t.rfind("socket:[", 0) != 0 || t.back() != ']') continue;
        found = std::find(inodes.begin(), inodes.end(), t.substr(8, t.size() - 9)) != inodes.end();
    }
    closedir(d);
    return found;
}

// The process group of process `pid`: the fifth field of its stat line, after the name in
// brackets (which may hold anything, so the last ')' ends it). -1 when unknown.
pid_t groupOf(const std::string& procRoot, const std::string& pid) {
    std::ifstream in(procRoot + "/" + pid + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0, group = -1;
    if (!(rest >> state >> parent >> group)) return -1;
    return static_cast<pid_t>(group);
}

// The kernel writes a UDP table in pieces, one read at a time, and finds where to go on by
// counting entries again: a socket closed meanwhile above ours moves ours into the part
// already read, so one look can miss a socket that is there. A few looks make that
// rare; a stranger's socket is missing from every one.
constexpr int kOwnerLooks = 4;

// One look at the tables and descriptors of the group's processes.
bool heldByGroupOnce(const Endpoint& from, pid_t group, const std::string& procRoot) {
    // Each process's own table: a player started into another network namespace (through
    // `ip netns exec`) holds a socket that the server's namespace does not list.
    auto heldBy = [&](const std::string& pid) {
        const std::vector<std::string> inodes = socketsOf(from, procRoot + "/" + pid + "/net/udp");
        return !inodes.empty() && holds(procRoot, pid, inodes);
    };
    // The leader first: the player itself, unless a wrapper started it.
    const std::string leader = std::to_string(group);
    if (heldBy(leader)) return true;
    DIR* d = opendir(procRoot.c_str());
    if (d == nullptr) return false;
    bool found = false;
    for (dirent* e; !found && (e = readdir(d)) != nullptr;) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
            name == leader)
            continue;
        found = groupOf(procRoot, name) == group && heldBy(name);
    }
    closedir(d);
    return found;
}

}  // namespace

bool socketHeldByGroup(const Endpoint& from, pid_t group, const std::string& procRoot) {
    if (group <= 0) return false;
    for (int look = 0; look < kOwnerLooks; ++look)
        if (heldByGroupOnce(from, group, procRoot)) return true;
    return false;
}

}  // namespace fels
