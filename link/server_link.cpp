#include "link/server_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// Holds until monotonic time `at`, watching the socket: gives the time it first became readable
// meanwhile (a frame that came during the hold keeps its own arrival time), or -1.
int64_t holdUntil(int sock, int64_t at) {
    for (int64_t now = monotonicNanos(); now < at; now = monotonicNanos()) {
        pollfd watch{sock, POLLIN, 0};
        const int64_t left = at - now;
        const timespec t{static_cast<time_t>(left / 1'000'000'000),
                         static_cast<long>(left % 1'000'000'000)};
        if (ppoll(&watch, 1, &t, nullptr) > 0) {
            const int64_t came = monotonicNanos();
            sleepUntil(at);
            return came;
        }
    }
    return -1;
}

// Before the first frame, the keys datagram is sent again after this long without one.
constexpr long kResendMs = 1000;
long long monotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

[[noreturn]] void failRead() {
    std::fprintf(stderr, "Fehler %d bei recvfrom().\n", errno);
    std::exit(1);
}

// The link's socket for drainNewestFrame.
struct LinkSocket {
    int sock;
    ServerLink* resend;  // until the first frame: the link whose keys go out again; else null
    long long sentAtMs = 0;
    int64_t frameAtNs = -1;     // when pending() was first asked, with a frame in hand
    bool strangerLast = false;  // the last datagram read came from someone else than the server

    // Blocks until the socket is readable (or the wait is cut short). The result is not needed:
    // the read that follows tells what there is. Before the first frame the wait lasts until the
    // next resend is due. A resend due while something is queued waits for that read, unless
    // the last one was a stranger's, so that a flood cannot put it off and a frame queued during
    // a stall is not answered twice.
    void wait() {
        fd_set readSet;
        fd_set exceptSet;
        FD_ZERO(&readSet);
        FD_ZERO(&exceptSet);
        FD_SET(sock, &readSet);
        FD_SET(sock, &exceptSet);
        if (resend == nullptr) {
            select(sock + 1, &readSet, nullptr, &exceptSet, nullptr);
            return;
        }
        const long long left = sentAtMs + kResendMs - monotonicMs();
        timeval limit{static_cast<time_t>(left > 0 ? left / 1000 : 0),
                      static_cast<suseconds_t>(left > 0 ? left % 1000 * 1000 : 0)};
        if (select(sock + 1, &readSet, nullptr, &exceptSet, &limit) > 0 && !strangerLast) return;
        if (monotonicMs() - sentAtMs < kResendMs) return;
        resend->sendName();
        resend->sendKeys(resend->unanswered);
        sentAtMs = monotonicMs();
    }
    ssize_t receive(void* buffer, size_t size, sockaddr_in& from, socklen_t& fromLength) {
        const ssize_t got =
            recvfrom(sock, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        strangerLast =
            got >= 0 && resend != nullptr &&
            !(from.sin_addr.s_addr == resend->serverAddress && from.sin_port == htons(kServerPort));
        return got;
    }
    // Whether another datagram is queued right now; no once the drain has held a frame for
    // kMaxDrainNs.
    bool pending() {
        const int64_t now = monotonicNanos();
        if (frameAtNs < 0) frameAtNs = now;
        if (now - frameAtNs >= kMaxDrainNs) return false;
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
    for (;;) {
        int64_t came = -1;
        if (decided) {
            // Held, when the timing asks, so that the answer reaches the server mid-interval.
            const int64_t ready = monotonicNanos();
            const int64_t leave = step.leaveAt(ready);
            if (leave > ready) came = holdUntil(sock, leave);
            sendKeys(step.nextKeys(std::max(leave, monotonicNanos())));
        }
        receiveNewestFrame(framePacket);
        decided = step.receive(framePacket, came >= 0 ? came : monotonicNanos());
    }
}

void ServerLink::sendKeys(const KeysPacket& packet) {
    if (!framesFlow) unanswered = packet;
    sendToServer(sock, serverAddress, &packet, sizeof packet);
}

void ServerLink::sendName() {
    sendToServer(sock, serverAddress, &kNamePacket, sizeof kNamePacket);
}

void ServerLink::receiveNewestFrame(FramePacket& packet) {
    LinkSocket socket{sock, framesFlow ? nullptr : this, monotonicMs()};
    if (drainNewestFrame(socket, serverAddress, packet) == DrainResult::ReadFailed) failRead();
    framesFlow = true;
}
