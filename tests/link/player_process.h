// The built felsbot program run as a child process, its standard output and error captured
// through pipes. The destructor kills and reaps it if it still runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

class PlayerProcess {
  public:
    explicit PlayerProcess(const std::vector<std::string>& args);
    ~PlayerProcess();
    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    // Waits up to `ms` for the process to end. Its exit status, or 1000 + signal number when a
    // signal ended it; nothing while it still runs.
    std::optional<int> waitExit(int ms);
    bool running();
    // SIGSTOP, waiting up to `ms` until the process is seen stopped.
    bool stop(int ms);
    void resume();

    // Everything the process has written so far (what the pipes hold is taken without waiting).
    const std::string& out();
    const std::string& err();

  private:
    void drain();
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> exitStatus_;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};
