#include "link/server_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

[[noreturn]] void failRead() {
    std::fprintf(stderr, "Fehler %d bei recvfrom().\n", errno);
    std::exit(1);
}

// Blocks until the socket is readable (or the wait is cut short). The result is not needed:
// the read that follows tells what there is.
void waitForDatagram(int sock) {
    fd_set readSet;
    fd_set exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&exceptSet);
    FD_SET(sock, &readSet);
    FD_SET(sock, &exceptSet);
    select(sock + 1, &readSet, nullptr, &exceptSet, nullptr);
}

// Whether another datagram is queued right now.
bool datagramPending(int sock) {
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(sock, &readSet);
    timeval noWait{0, 0};
    select(sock + 1, &readSet, nullptr, nullptr, &noWait);
    return FD_ISSET(sock, &readSet);
}

}  // namespace

void ServerLink::run() {
    FrameStep step(aiControl, stdout);
    FramePacket framePacket;
    for (;;) {
        sendKeys(step.nextKeys());
        receiveNewestFrame(framePacket);
        step.receive(framePacket);
    }
}

void ServerLink::sendKeys(const KeysPacket& packet) {
    sendToServer(sock, serverAddress, &packet, sizeof packet);
}

void ServerLink::sendName() {
    sendToServer(sock, serverAddress, &kNamePacket, sizeof kNamePacket);
}

void ServerLink::receiveNewestFrame(FramePacket& packet) {
    // The first frame of this call is read straight into `packet`. Once it holds a frame, later
    // datagrams go to `incoming` first, so that one from a stranger cannot spoil it.
    FramePacket incoming;
    bool haveFrame = false;
    for (;;) {
        waitForDatagram(sock);
        FramePacket& into = haveFrame ? incoming : packet;
        sockaddr_in from;
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            recvfrom(sock, &into, sizeof into, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            // A wake-up without data: nothing more is queued, so a frame in hand is the newest.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (haveFrame) return;
                continue;
            }
            failRead();
        }
        // Datagrams from any other address are dropped as if they had never arrived; the
        // server's own may come from any of its ports.
        const bool fromServer = fromLength >= sizeof from && from.sin_family == AF_INET &&
                                from.sin_addr.s_addr == serverAddress;
        if (fromServer) {
            // Longer datagrams are cut to the frame's size and accepted.
            if (got != static_cast<ssize_t>(sizeof into)) failRead();
            if (haveFrame) std::memcpy(&packet, &incoming, sizeof packet);
            haveFrame = true;
        }
        if (haveFrame && !datagramPending(sock)) return;
    }
}
