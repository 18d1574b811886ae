// A stand-in player for tests of --run-player: `fake_player ADDR`, steered by environment
// variables so that the server starts it exactly as it starts any player.
//   FAKE_NAME=TEXT        send a name datagram first
//   FAKE_EXIT_AFTER=N     exit after answering N frames, with status FAKE_EXIT_STATUS (7)
//   FAKE_SILENT=1         send nothing, wait to be stopped
//   FAKE_IGNORE_TERM=1    ignore SIGTERM, so only SIGKILL stops it
// It answers like felsbot: reads every frame queued, answers once, ping one up. Its keys turn
// and fire in a fixed pattern that changes often. It gives up by itself after 20 s without a
// frame, so a broken test never leaves it behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kGiveUpMs = 20000;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    if (env("FAKE_IGNORE_TERM")) signal(SIGTERM, SIG_IGN);
    if (env("FAKE_SILENT")) {
        sleep(kGiveUpMs / 1000);
        return 0;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(1979);
    if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) return 65;
    auto sendBytes = [&](const uint8_t* d, size_t n) {
        sendto(sock, d, n, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    };
    if (const char* name = env("FAKE_NAME")) {
        uint8_t d[38] = {'z', 'q', 'n', 'a', 'm', 'e'};
        std::memcpy(d + 6, name, std::min<size_t>(std::strlen(name), 32));
        sendBytes(d, sizeof d);
    }
    const long exitAfter = env("FAKE_EXIT_AFTER") ? std::atol(env("FAKE_EXIT_AFTER")) : -1;
    const int exitStatus = env("FAKE_EXIT_STATUS") ? std::atoi(env("FAKE_EXIT_STATUS")) : 7;

    uint8_t keys[8] = {'z', 'q', 'k', 'e', 'y', 's', 0x40, 0};
    uint8_t frame[2048];
    for (uint64_t answers = 0;; ++answers) {
        ++keys[7];
        sendBytes(keys, sizeof keys);
        if (exitAfter >= 0 && static_cast<long>(answers) >= exitAfter) return exitStatus;
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, kGiveUpMs) <= 0) return 9;
        do {
            if (recv(sock, frame, sizeof frame, 0) != 1026) return 10;
        } while (poll(&p, 1, 0) > 0);
        const uint64_t h = (answers + 1) * 0x9e3779b97f4a7c15ULL;
        keys[6] = static_cast<uint8_t>(0x40 | ((h >> 59) & 0x1a));
    }
}
