// A bounded flood of junk datagrams for tests and probes on the loopback:
//   udp_flood FROM TO PORT BYTES MILLISECONDS MAX_COUNT
// sends BYTES-byte datagrams (random bytes, never a valid keys or name datagram) from an
// ephemeral port of FROM to TO:PORT as fast as the socket takes them, until MILLISECONDS have
// passed or MAX_COUNT were sent, then prints the count sent. Both addresses must be loopback
// addresses (127.0.0.0/8): it refuses any other. Status 2 on a bad command line, 1 when the
// socket cannot be set up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr unsigned kBatch = 64;  // datagrams per sendmmsg
constexpr long kMaxBytes = 2048;
constexpr long kMaxMilliseconds = 60'000;

bool loopbackAddress(const char* text, in_addr& out) {
    return inet_pton(AF_INET, text, &out) == 1 && (ntohl(out.s_addr) >> 24) == 127;
}

bool number(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && out >= low && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
    in_addr from{}, to{};
    long port = 0, bytes = 0, ms = 0, maxCount = 0;
    if (argc != 7 || !loopbackAddress(argv[1], from) || !loopbackAddress(argv[2], to) ||
        !number(argv[3], 1, 65535, port) || !number(argv[4], 0, kMaxBytes, bytes) ||
        !number(argv[5], 0, kMaxMilliseconds, ms) || !number(argv[6], 0, 1'000'000'000, maxCount)) {
        std::fprintf(stderr,
                     "usage: udp_flood FROM TO PORT BYTES MILLISECONDS MAX_COUNT (loopback "
                     "addresses only)\n");
        return 2;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = from;
    if (sock < 0 || bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("udp_flood: socket");
        return 1;
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = to;
    dest.sin_port = htons(static_cast<uint16_t>(port));

    // Random bytes whose first byte is never 'z', so no datagram passes for a keys or name one.
    std::mt19937 rng(static_cast<unsigned>(port) ^ ntohl(from.s_addr));
    std::vector<std::vector<uint8_t>> payload(kBatch, std::vector<uint8_t>(bytes));
    for (auto& p : payload) {
        for (auto& b : p) b = static_cast<uint8_t>(rng());
        if (!p.empty() && p[0] == 'z') p[0] = 'y';
    }
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    std::memset(msgs, 0, sizeof msgs);
    for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {payload[i].data(), payload[i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &dest;
        msgs[i].msg_hdr.msg_namelen = sizeof dest;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    long sent = 0;
    while (sent < maxCount && std::chrono::steady_clock::now() < end) {
        const unsigned n = static_cast<unsigned>(std::min<long>(kBatch, maxCount - sent));
        const int got = sendmmsg(sock, msgs, n, 0);
        if (got > 0) sent += got;
    }
    std::printf("%ld\n", sent);
    return 0;
}
