#include "server/net/player_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace fels {

namespace {

// The group of the player that runs now, for killRunningGroup(); 0 when none does.
std::atomic<pid_t> gRunningGroup{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

// Exit code of a child that could not become the player (the reason goes through a pipe).
constexpr int kChildFailed = 127;

PlayerExit fromWaitStatus(int status) {
    if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
    return {false, WEXITSTATUS(status)};
}

// The file the shell would run for `name`: itself when it holds a '/', else the first
// executable regular file of that name on PATH. Empty when there is none.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* pathVar = std::getenv("PATH");
    const std::string dirs = pathVar != nullptr ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t colon = dirs.find(':', start);
        // An empty entry is the current folder, as for the shell.
        const std::filesystem::path dir =
            dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        const std::string candidate = (dir.empty() ? std::filesystem::path(".") : dir) / name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) return "";
        start = colon + 1;
    }
}

Nanos steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

PlayerProcess::~PlayerProcess() {
    stop();
}

bool PlayerProcess::start(const std::vector<std::string>& command, std::string& error) {
    const std::string& name = command.front();
    const std::string path = findProgram(name);
    if (path.empty()) {
        error = "cannot start player " + name + ": " + std::strerror(ENOENT);
        return false;
    }
    std::vector<std::string> store(command);
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int report[2];  // the child's errno when it cannot exec; closed by a successful exec
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = "cannot start player " + name + ": " + std::strerror(errno);
        return false;
    }
    const pid_t parent = getpid();
    // Signals stay blocked in the child until its dispositions are the defaults again, so
    // that no handler of the server ever runs in it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child: only async-signal-safe calls until exec.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaction(sig, &dfl, nullptr);
        // Dies with the server; if the server died before this, the child is already orphaned.
        int e = 0;
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
        if (e == 0 && getppid() != parent) _exit(kChildFailed);
        if (e == 0 && setpgid(0, 0) != 0) e = errno;
        const int null = e == 0 ? ::open("/dev/null", O_RDONLY) : -1;
        if (e == 0 && null < 0) e = errno;
        if (e == 0 && (dup2(null, STDIN_FILENO) < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0))
            e = errno;
        if (e == 0) {
            if (null > STDERR_FILENO) close(null);
            sigprocmask(SIG_SETMASK, &old, nullptr);
            execve(path.c_str(), argv.data(), environ);
            e = errno;
        }
        [[maybe_unused]] const ssize_t n = write(report[1], &e, sizeof e);
        _exit(kChildFailed);
    }
    const int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        error = "cannot start player " + name + ": " + std::strerror(forkErrno);
        return false;
    }
    // Here too, so the group exists before the server could signal it; once the child has
    // exec'd this fails harmlessly.
    setpgid(pid, pid);
    int childErrno = 0;
    ssize_t got;
    do got = read(report[0], &childErrno, sizeof childErrno);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof childErrno) || got < 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = "cannot start player " + name + ": " + std::strerror(got < 0 ? errno : childErrno);
        return false;
    }
    pid_ = pid;
    gRunningGroup.store(pid);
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
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_)
            exit_ = info.si_code == CLD_EXITED ? PlayerExit{false, info.si_status}
                                               : PlayerExit{true, info.si_status};
    }
    return exit_;
}

std::optional<PlayerStop> PlayerProcess::stop() {
    if (pid_ <= 0) return std::nullopt;
    const bool exitedBefore = poll().has_value();
    const Nanos termAt = steadyNow();
    // The child is not reaped yet, so the group's number is still this group's.
    kill(-pid_, SIGTERM);
    if (!exitedBefore && pidfd_ >= 0) {
        const Nanos deadline = termAt + kPlayerStopGraceNs;
        for (;;) {
            const Nanos left = deadline - steadyNow();
            if (left <= 0) break;
            pollfd p{pidfd_, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>((left + kNanosPerMs - 1) / kNanosPerMs));
            if (n > 0) break;
            if (n < 0 && errno != EINTR) break;
        }
    }
    // Whatever is left of the group: the child if it ignored SIGTERM, and what a wrapper
    // started and left behind.
    kill(-pid_, SIGKILL);
    gRunningGroup.store(0);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = static_cast<double>(steadyNow() - termAt) / kNanosPerSecond;
    pid_ = -1;
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    if (exitedBefore) return std::nullopt;
    exit_ = fromWaitStatus(status);
    return PlayerStop{*exit_, seconds};
}

void PlayerProcess::killRunningGroup() {
    const pid_t group = gRunningGroup.load();
    if (group > 0) kill(-group, SIGKILL);
}

}  // namespace fels
