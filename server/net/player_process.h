// A player the server starts with --run-player: `PATH [ARG...] ADDR` as a child process in a
// process group of its own, with its standard input from /dev/null and its standard output on
// the server's standard error, so that the server's standard output carries the report alone.
// The group is what gets stopped, so a player started through a wrapper script goes with it,
// and the child gets SIGKILL from the system if the server itself dies (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "server/net/report.h"

namespace fels {

class PlayerProcess {
  public:
    PlayerProcess() = default;
    ~PlayerProcess();
    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    // Starts `command` (the program first, found on PATH when it has no '/'). False with a
    // message when it cannot be started. Call from the thread that lives longest (the main
    // thread): the parent-death signal follows the thread that started the child.
    bool start(const std::vector<std::string>& command, std::string& error);
    // The child, which leads its process group; -1 when none runs.
    pid_t pid() const { return pid_; }
    // Readable once the child has exited.
    int exitFd() const { return pidfd_; }
    // The child's end, if it has ended by now. It is not reaped before stop(), so that the
    // group's number cannot go to another process while the group may still be signalled.
    std::optional<PlayerExit> poll();
    // Ends the group: SIGTERM, then SIGKILL once the child is gone or a second has passed,
    // and reaps the child. How it ended, if it was still running; nothing if it had exited.
    std::optional<PlayerStop> stop();

    // SIGKILL to the group of the player started last, if it still runs: for a signal handler
    // that ends felsserver at once (async-signal-safe).
    static void killRunningGroup();

  private:
    pid_t pid_ = -1;  // also the process group's number
    int pidfd_ = -1;
    std::optional<PlayerExit> exit_;
};

}  // namespace fels
