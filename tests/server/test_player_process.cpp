// The player's process: its own process group, stopped as a group, gone with its parent, and
// none of the server's signal settings.
#include "server/net/player_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/server/process_gone.h"
#include "tests/support/scratch_dir.h"

namespace fels {
namespace {

using test::goneWithin;

namespace fs = std::filesystem;

// Waits for the child's exit through its pidfd, at most 10 s.
bool awaitExit(const PlayerProcess& p) {
    pollfd fd{p.exitFd(), POLLIN, 0};
    return poll(&fd, 1, 10'000) == 1;
}

class Player : public test::ScratchDirTest {
  protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        ASSERT_EQ(mkfifo((dir_ / "told").c_str(), 0600), 0);
    }
    // What a shell command wrote to the pipe "told" (one number), once it did.
    pid_t toldPid() const {
        const int fd = open((dir_ / "told").c_str(), O_RDONLY | O_CLOEXEC);
        char buf[32] = {};
        const ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        return n > 0 ? std::stoi(buf) : -1;
    }
    std::string told() const { return (dir_ / "told").string(); }
};

TEST_F(Player, ItRunsInAGroupOfItsOwnAndTheWholeGroupIsStopped) {
    PlayerProcess p;
    std::string error;
    // A wrapper that does not exec: its child is the one that matters.
    ASSERT_TRUE(
        p.start({"/bin/sh", "-c", "sleep 100 & echo $! > \"$1\"; wait", "sh", told()}, error))
        << error;
    const pid_t grandchild = toldPid();
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(getpgid(p.pid()), p.pid());
    EXPECT_EQ(getpgid(grandchild), p.pid());
    EXPECT_FALSE(p.poll());
    const auto stop = p.stop();
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->exit.signalled);
    EXPECT_EQ(stop->exit.code, SIGTERM);
    const bool gone = goneWithin(grandchild, 2000);
    EXPECT_TRUE(gone) << "the wrapper's child outlived the stop";
    if (!gone) kill(grandchild, SIGKILL);
}

TEST_F(Player, ItDiesWithTheServer) {
    // A stand-in server in a child process starts the player, then is killed.
    const pid_t server = fork();
    if (server == 0) {
        PlayerProcess p;
        std::string error;
        if (!p.start({"/bin/sh", "-c", "echo $$ > \"$1\"; exec sleep 100", "sh", told()}, error))
            _exit(1);
        pause();
        _exit(0);
    }
    const pid_t player = toldPid();
    ASSERT_GT(player, 0);
    kill(server, SIGKILL);
    int status = 0;
    waitpid(server, &status, 0);
    const bool gone = goneWithin(player, 2000);
    EXPECT_TRUE(gone) << "the player outlived its server";
    if (!gone) kill(player, SIGKILL);
}

TEST_F(Player, ItGetsTheDefaultSignalSettingsAndItsExitIsSeenWithoutReaping) {
    // The server ignores SIGPIPE; its player must not.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    PlayerProcess p;
    std::string error;
    const bool started = p.start({"/bin/sh", "-c", "kill -PIPE $$; exit 0"}, error);
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(started) << error;
    ASSERT_TRUE(awaitExit(p));
    const auto exit = p.poll();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->signalled);
    EXPECT_EQ(exit->code, SIGPIPE);
    EXPECT_EQ(p.poll()->code, SIGPIPE) << "seen again: not reaped";
    EXPECT_FALSE(p.stop()) << "it had ended by itself";
}

TEST_F(Player, AProgramIsFoundOnThePathAndFailuresSayWhy) {
    PlayerProcess p;
    std::string error;
    ASSERT_TRUE(p.start({"sh", "-c", "exit 5"}, error)) << error;
    ASSERT_TRUE(awaitExit(p));
    EXPECT_EQ(p.poll()->code, 5);
    EXPECT_FALSE(p.poll()->signalled);

    const fs::path plain = dir_ / "plain";
    std::ofstream(plain) << "not a program";
    const struct {
        std::string program;
        std::string reason;
    } cases[] = {{(dir_ / "missing").string(), "No such file or directory"},
                 {"no-such-program-anywhere", "No such file or directory"},
                 {plain.string(), "Permission denied"}};
    for (const auto& c : cases) {
        PlayerProcess q;
        EXPECT_FALSE(q.start({c.program, "127.0.0.1"}, error)) << c.program;
        EXPECT_EQ(error, "cannot start player " + c.program + ": " + c.reason);
        EXPECT_FALSE(q.stop());
    }
}

}  // namespace
}  // namespace fels
