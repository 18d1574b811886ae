#include "server/net/player_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace fels {

namespace {
PlayerExit fromWaitStatus(int status) {
    if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
    return {false, WEXITSTATUS(status)};
}
}  // namespace

PlayerProcess::~PlayerProcess() {
    stop();
}

bool PlayerProcess::start(const std::string& path, const std::string& address, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    std::string arg0 = path;
    std::string arg1 = address;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    const int rc = posix_spawnp(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        error = "cannot start player " + path + ": " + std::strerror(rc);
        return false;
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        error = std::string("cannot watch the player process: ") + std::strerror(errno);
        stop();
        return false;
    }
    return true;
}

std::optional<PlayerExit> PlayerProcess::poll() {
    if (pid_ > 0 && !exit_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) exit_ = fromWaitStatus(status);
    }
    return exit_;
}

void PlayerProcess::stop() {
    if (pid_ <= 0) return;
    if (!poll()) {
        kill(pid_, SIGTERM);
        bool gone = false;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            const int waitMs = static_cast<int>(kPlayerStopGraceNs / kNanosPerMs);
            int n;
            do n = ::poll(&p, 1, waitMs);
            while (n < 0 && errno == EINTR);
            gone = n > 0;
        }
        if (!gone) kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
}

}  // namespace fels
