// A player the server starts with --run-player: `PATH ADDR` as a child process, with its
// standard input from /dev/null and its standard output on the server's standard error, so
// that the server's standard output carries the report alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "server/net/report.h"

namespace fels {

class PlayerProcess {
  public:
    PlayerProcess() = default;
    ~PlayerProcess();
    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    // False with a message when the program cannot be started.
    bool start(const std::string& path, const std::string& address, std::string& error);
    // Readable once the child has exited.
    int exitFd() const { return pidfd_; }
    // The child's end, if it has ended by now; reaps it.
    std::optional<PlayerExit> poll();
    // SIGTERM, SIGKILL after a second if it is still there, then reaps it.
    void stop();

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<PlayerExit> exit_;
};

}  // namespace fels
