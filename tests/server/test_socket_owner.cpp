// Whose socket a datagram comes from, read from a process tree laid out as /proc is: one player
// process (4242, leading its group) whose descriptor 3 is the socket with inode 777, bound to
// 0.0.0.0:8080. Its UDP table is a FIFO, so that each look at it can be served another table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/net/socket_owner.h"

namespace fels {
namespace {

namespace fs = std::filesystem;

constexpr pid_t kPlayer = 4242;
const Endpoint kPlayerSocket{0x7f000001, 8080};  // 127.0.0.1:8080
const char kHeading[] =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode ref pointer drops\n";
const char kPlayerLine[] =
    "  297: 00000000:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
    "0 777 2 0000000000000000 0\n";
const char kOtherLine[] =
    "  298: 00000000:1F91 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
    "0 778 2 0000000000000000 0\n";

class SocketOwnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fels-proc-XXXXXX";
        root_ = mkdtemp(tmpl);
        const fs::path process = root_ / std::to_string(kPlayer);
        fs::create_directories(process / "net");
        fs::create_directories(process / "fd");
        fs::create_symlink("socket:[777]", process / "fd" / "3");
        std::ofstream(process / "stat") << kPlayer << " (felsbot) S 1 " << kPlayer << " 0\n";
        table_ = process / "net" / "udp";
        ASSERT_EQ(mkfifo(table_.c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Serves `tables` to the looks in turn (the last one again until the check ends) and
    // returns how many looks were served. A pause after each table lets its reader see the end
    // of it before the next writer comes, so that two tables do not run into one look.
    int serve(const std::vector<std::string>& tables, bool& held) {
        std::atomic<int> served{0};
        std::atomic<bool> checked{false};
        std::thread writer([&] {
            for (size_t i = 0;; i = std::min(i + 1, tables.size() - 1)) {
                const int fd = open(table_.c_str(), O_WRONLY);
                if (fd < 0) return;
                if (checked) {
                    close(fd);
                    return;
                }
                const std::string& t = tables[i];
                if (write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size())) ++served;
                close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        held = socketHeldByGroup(kPlayerSocket, kPlayer, root_.string());
        checked = true;
        // The writer waits for a look that will not come: a reader of our own lets it go.
        const int unblock = open(table_.c_str(), O_RDONLY | O_NONBLOCK);
        writer.join();
        if (unblock >= 0) close(unblock);
        return served;
    }

    fs::path root_, table_;
};

TEST_F(SocketOwnerTest, ASocketMissingFromOneLookIsFoundInTheNext) {
    // The kernel's table can leave a socket out of one read when others close meanwhile.
    bool held = false;
    serve({std::string(kHeading) + kOtherLine, std::string(kHeading) + kOtherLine + kPlayerLine},
          held);
    EXPECT_TRUE(held);
}

TEST_F(SocketOwnerTest, ASocketInNoLookIsAStrangers) {
    bool held = true;
    const std::string without = std::string(kHeading) + kOtherLine;
    const int looks = serve({without, without, without, without, without, without}, held);
    EXPECT_FALSE(held);
    EXPECT_GE(looks, 2);  // looked again before refusing
}

}  // namespace
}  // namespace fels
