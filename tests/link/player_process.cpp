/*
 * Starts the program with posix_spawn, its output and error going into two pipes, and follows it
 * with waitpid. waitExit alone sets reaped_; from then on no signal goes to the pid, which the
 * system may give to another process. Output is collected by drain, which runs when the end is
 * seen and on each call of out or err. A pipe holds a limited amount, so a child that writes a lot
 * blocks until one of these empties it.
 */
#include "tests/link/player_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

constexpr int kPollStepMs = 5;

// Stops at the end of the pipe or at any error. An empty pipe counts as an error only because the
// descriptors are non-blocking; otherwise this would wait for the child.
void readAll(int fd, std::string& into) {
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return;
        into.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

PlayerProcess::PlayerProcess(const std::vector<std::string>& args) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; the copies that dup2 makes
    // there do not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<char*> argv;
    std::string path = FELSBOT_PATH;
    argv.push_back(path.data());
    // argv holds pointers into these strings, so they must stay alive and unchanged until the
    // spawn returns.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the pipe would never report its end after the child had
    // exited.
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
    // posix_spawn returns the error number instead of setting errno, and may leave the pid
    // undefined on failure.
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << path << ": " << std::strerror(rc);
        pid_ = -1;
    }
}

PlayerProcess::~PlayerProcess() {
    if (pid_ > 0 && !reaped_) {
        // SIGKILL ends a stopped process too, so the blocking wait below returns.
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

std::optional<int> PlayerProcess::waitExit(int ms) {
    if (pid_ <= 0 || reaped_) return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
            reaped_ = true;
            drain();
            // Exit codes stop at 255, so the ranges cannot overlap: a process ended by SIGKILL (9)
            // gives 1009.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            return exitStatus_;
        }
        // The deadline is tested after the process, so a wait of 0 ms still looks once; running()
        // relies on that.
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
}

bool PlayerProcess::running() {
    return pid_ > 0 && !waitExit(0).has_value();
}

bool PlayerProcess::stop(int ms) {
    if (pid_ <= 0 || reaped_) return false;
    kill(pid_, SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        // A stop takes effect some time after kill returns, and waitpid reports it only with
        // WUNTRACED.
        const pid_t r = waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (r == pid_ && WIFSTOPPED(status)) return true;
        if (r != 0 || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
}

void PlayerProcess::resume() {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGCONT);
}

void PlayerProcess::drain() {
    readAll(outFd_, out_);
    readAll(errFd_, err_);
}

const std::string& PlayerProcess::out() {
    drain();
    return out_;
}

const std::string& PlayerProcess::err() {
    drain();
    return err_;
}
