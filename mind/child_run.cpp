/*
 * Forks, runs the work in the child with standard error redirected into a pipe, and turns the wait
 * status into a ChildEnd. The parent first drains the pipe to its end and only then reaps the
 * child: in the other order, a child that filled the pipe would block in write and never exit. An
 * exit status of 127 can come from a failed setup as well as from the work itself.
 */
#include "mind/child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fels::mind {

namespace {

// The child's status when it could not set itself up (its parent already gone).
constexpr int kChildSetupFailed = 127;

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // standard error lost: nowhere left to say so
        data += n;
        size -= static_cast<size_t>(n);
    }
}

[[noreturn]] void childMain(int errWrite, pid_t parent, const std::function<int()>& work) {
    // The death signal is asked for before the parent is checked: a parent that died before the
    // request sends no signal, but getppid() then no longer matches.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(kChildSetupFailed);
    // If the pipe already sits on descriptor 2, closing it would lose standard error.
    if (errWrite != STDERR_FILENO) {
        if (dup2(errWrite, STDERR_FILENO) < 0) _exit(kChildSetupFailed);
        close(errWrite);
    }
    const int status = work();
    std::fflush(nullptr);
    // _exit runs no exit handlers or static destructors inherited from the parent, hence the flush
    // by hand.
    _exit(status);
}

// Reads the child's standard error to its end, holding the last kHeldErrBytes and passing on
// what comes before them.
std::string collectErr(int errRead) {
    std::string held;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(errRead, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held.append(buffer, static_cast<size_t>(n));
        // Trimming only past twice the limit spares a shift of the text at every read: 131072
        // bytes held plus 4096 read pass on 69632 and keep 65536.
        if (held.size() > 2 * kHeldErrBytes) {
            const size_t passOn = held.size() - kHeldErrBytes;
            writeAll(STDERR_FILENO, held.data(), passOn);
            held.erase(0, passOn);
        }
    }
    if (held.size() > kHeldErrBytes) {
        const size_t passOn = held.size() - kHeldErrBytes;
        writeAll(STDERR_FILENO, held.data(), passOn);
        held.erase(0, passOn);
    }
    return held;
}

}  // namespace

ChildEnd runInChild(const std::function<int()>& work) {
    ChildEnd end;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        end.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return end;
    }
    std::fflush(nullptr);  // nothing buffered before the fork is written twice
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(err[0]);
        childMain(err[1], parent, work);
    }
    // Saved because close() may overwrite errno.
    const int forkErrno = errno;
    // While the parent kept its own write end open, collectErr would never see the end of the
    // pipe.
    close(err[1]);
    if (pid < 0) {
        close(err[0]);
        end.error = std::string("cannot start a process: ") + std::strerror(forkErrno);
        return end;
    }
    end.started = true;
    end.err = collectErr(err[0]);
    close(err[0]);
    int wstatus = 0;
    pid_t waited;
    do waited = waitpid(pid, &wstatus, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        end.started = false;
        end.error = std::string("cannot wait for its process: ") + std::strerror(errno);
        return end;
    }
    end.exited = WIFEXITED(wstatus);
    end.status = end.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    return end;
}

std::string signalText(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    const char* description = strsignal(sig);
    std::string text = abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
    if (description != nullptr) text += std::string(" (") + description + ")";
    return text;
}

}  // namespace fels::mind
