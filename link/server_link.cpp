#include "link/server_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/frame_drain.h"
#include "link/frame_step.h"
#include "link/player.h"

namespace {

// Sends one datagram to the server's port. A full send buffer drops the datagram: the next
// frame brings the next chance to send.
void sendToServer(int sock, uint32_t serverAddress, const void* data, size_t length) {
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(kServerPort);
    to.sin_addr.s_addr = serverAddress;
    const ssize_t sent =
        sendto(sock, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == static_cast<ssize_t>(length) || errno == EAGAIN) return;
    std::perror("Fehler bei sendto()");
    std::exit(1);
}

int64_t monotonicNanos() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Sleeps until monotonic time `at`, or returns at once when it has passed.
void sleepUntil(int64_t at) {
    timespec t{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

[[noreturn]] void failRead() {
    std::fprintf(stderr, "Fehler %d bei recvfrom().\n", errno);
    std::exit(1);
}

// The link's socket for drainNewestFrame.
struct LinkSocket {
    int sock;

    // Blocks until the socket is readable (or the wait is cut short). The result is not needed:
    // the read that follows tells what there is.
    void wait() const {
        fd_set readSet;
        fd_set exceptSet;
        FD_ZERO(&readSet);
        FD_ZERO(&exceptSet);
        FD_SET(sock, &readSet);
        FD_SET(sock, &exceptSet);
        select(sock + 1, &readSet, nullptr, &exceptSet, nullptr);
    }
    ssize_t receive(void* buffer, size_t size, sockaddr_in& from, socklen_t& fromLength) const {
        return recvfrom(sock, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    }
    // Whether another datagram is queued right now.
    bool pending() const {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(sock, &readSet);
        timeval noWait{0, 0};
        select(sock + 1, &readSet, nullptr, nullptr, &noWait);
        return FD_ISSET(sock, &readSet);
    }
};

}  // namespace

void ServerLink::run() {
    FrameStep step(aiControl, stdout);
    FramePacket framePacket;
    // Whether the last frame brought a decision to send; the first pass sends the idle keys. A
    // stale frame brings none, and the server has the answer to the newest frame already: the
    // pass after it sends nothing and goes straight to the wait.
    bool decided = true;
    int64_t arrived = monotonicNanos();
    for (;;) {
        if (decided) {
            // Held, when the timing asks, so that the answer reaches the server mid-interval.
            const int64_t leave = arrived + step.holdNs();
            if (step.holdNs() > 0) sleepUntil(leave);
            sendKeys(step.nextKeys(std::max(leave, monotonicNanos())));
        }
        receiveNewestFrame(framePacket);
        arrived = monotonicNanos();
        decided = step.receive(framePacket, arrived);
    }
}

void ServerLink::sendKeys(const KeysPacket& packet) {
    sendToServer(sock, serverAddress, &packet, sizeof packet);
}

void ServerLink::sendName() {
    sendToServer(sock, serverAddress, &kNamePacket, sizeof kNamePacket);
}

void ServerLink::receiveNewestFrame(FramePacket& packet) {
    LinkSocket socket{sock};
    if (drainNewestFrame(socket, serverAddress, packet) == DrainResult::ReadFailed) failRead();
}
