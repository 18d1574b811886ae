// A stand-in player for tests of --run-player: `fake_player [--name TEXT] ADDR`, steered by
// environment variables so that the server starts it exactly as it starts any player.
//   FAKE_NAME=TEXT        send a name datagram first (--name TEXT does the same)
//   FAKE_TELL=1           write "fake_player pid N" on standard output at the start
//   FAKE_TELL_AFTER=N     write "fake_player answered N" once it has answered N frames
//   FAKE_EXIT_AFTER=N     exit after answering N frames, with status FAKE_EXIT_STATUS (7)
//   FAKE_SILENT=1         send nothing, wait to be stopped
//   FAKE_SILENT_AFTER=N   answer N frames, then send nothing more and wait to be stopped
//   FAKE_RESEND_MS=N      until the first frame, send the first keys datagram again every N ms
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

// One line on standard output at once, for a test that waits for it.
void tell(const std::string& line) {
    const std::string text = "fake_player " + line + "\n";
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = env("FAKE_NAME");
    if (argc == 4 && std::strcmp(argv[1], "--name") == 0) {
        name = argv[2];
    } else if (argc != 2) {
        return 64;
    }
    const char* address = argv[argc - 1];
    if (env("FAKE_IGNORE_TERM")) signal(SIGTERM, SIG_IGN);
    if (env("FAKE_TELL")) tell("pid " + std::to_string(getpid()));
    const long tellAfter = env("FAKE_TELL_AFTER") ? std::atol(env("FAKE_TELL_AFTER")) : -1;
    if (env("FAKE_SILENT")) {
        sleep(kGiveUpMs / 1000);
        return 0;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(1979);
    if (inet_pton(AF_INET, address, &server.sin_addr) != 1) return 65;
    auto sendBytes = [&](const uint8_t* d, size_t n) {
        sendto(sock, d, n, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    };
    if (name != nullptr) {
        uint8_t d[38] = {'z', 'q', 'n', 'a', 'm', 'e'};
        std::memcpy(d + 6, name, std::min<size_t>(std::strlen(name), 32));
        sendBytes(d, sizeof d);
    }
    const long exitAfter = env("FAKE_EXIT_AFTER") ? std::atol(env("FAKE_EXIT_AFTER")) : -1;
    const int exitStatus = env("FAKE_EXIT_STATUS") ? std::atoi(env("FAKE_EXIT_STATUS")) : 7;
    const int resendMs = env("FAKE_RESEND_MS") ? std::atoi(env("FAKE_RESEND_MS")) : 0;
    const long silentAfter = env("FAKE_SILENT_AFTER") ? std::atol(env("FAKE_SILENT_AFTER")) : -1;

    uint8_t keys[8] = {'z', 'q', 'k', 'e', 'y', 's', 0x40, 0};
    uint8_t frame[2048];
    for (uint64_t answers = 0;; ++answers) {
        if (static_cast<long>(answers) == silentAfter) {
            sleep(kGiveUpMs / 1000);
            return 0;
        }
        ++keys[7];
        sendBytes(keys, sizeof keys);
        if (exitAfter >= 0 && static_cast<long>(answers) >= exitAfter) return exitStatus;
        if (static_cast<long>(answers) == tellAfter) tell("answered " + std::to_string(answers));
        pollfd p{sock, POLLIN, 0};
        if (answers == 0 && resendMs > 0) {
            for (int waited = 0; poll(&p, 1, resendMs) == 0; waited += resendMs) {
                if (waited > kGiveUpMs) return 9;
                sendBytes(keys, sizeof keys);
            }
        }
        if (poll(&p, 1, kGiveUpMs) <= 0) return 9;
        do {
            if (recv(sock, frame, sizeof frame, 0) != 1026) return 10;
        } while (poll(&p, 1, 0) > 0);
        const uint64_t h = (answers + 1) * 0x9e3779b97f4a7c15ULL;
        keys[6] = static_cast<uint8_t>(0x40 | ((h >> 59) & 0x1a));
    }
}
