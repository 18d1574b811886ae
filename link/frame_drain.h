// The datagram handling of ServerLink::receiveNewestFrame over any socket, so that tests and the
// fuzz target can feed it datagrams without a network.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "link/protocol.h"
#include "link/stale_frame.h"

// Datagrams read in one drain once a frame is in hand: a flood of strangers' datagrams cannot
// keep the player from answering. 256 reads take well under a millisecond; the link's socket
// also ends a drain kMaxDrainNs after it first held a frame (server_link.cpp). A newer frame
// left queued waits for the next drain.
inline constexpr int kMaxDrainDatagrams = 256;
inline constexpr int64_t kMaxDrainNs = 2'000'000;

enum class DrainResult {
    Frame,       // `packet` holds the newest whole frame from the server
    ReadFailed,  // a read failed, or the server sent a datagram shorter than a frame; errno as
                 // the read left it
};

// Waits for a frame from the server (address `serverAddress`, network byte order, port
// kServerPort) and reads every datagram queued, up to kMaxDrainDatagrams after the first frame,
// leaving the newest whole frame in `packet`
// (replacesFrame decides which of two is newer). Datagrams from any other sender, of any
// size, are dropped as if they had never arrived. A datagram from the server longer than a frame
// is cut to the frame.
//
// `Socket` offers `void wait()`, which blocks until a datagram may be queued or the wait is cut
// short; `ssize_t receive(void* buffer, size_t size, sockaddr_in& from, socklen_t& fromLength)`,
// recvfrom on a non-blocking socket (-1 with errno, EAGAIN when nothing is queued); and
// `bool pending()`, whether a datagram is queued now.
template <class Socket>
DrainResult drainNewestFrame(Socket& socket, uint32_t serverAddress, FramePacket& packet) {
    // The first frame of this call is read straight into `packet`. Once it holds a frame, later
    // datagrams go to `incoming` first, so that one from a stranger cannot spoil it.
    FramePacket incoming;
    bool haveFrame = false;
    int readWithFrame = 0;  // datagrams read since a frame was in hand
    for (;;) {
        socket.wait();
        FramePacket& into = haveFrame ? incoming : packet;
        sockaddr_in from;
        socklen_t fromLength = sizeof from;
        const ssize_t got = socket.receive(&into, sizeof into, from, fromLength);
        if (got < 0) {
            // A wake-up without data: nothing more is queued, so a frame in hand is the newest.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (haveFrame) return DrainResult::Frame;
                continue;
            }
            return DrainResult::ReadFailed;
        }
        // The server is its address and its port; anything else is a stranger's.
        const bool fromServer = fromLength >= sizeof from && from.sin_family == AF_INET &&
                                from.sin_addr.s_addr == serverAddress &&
                                from.sin_port == htons(kServerPort);
        if (fromServer) {
            // Longer datagrams are cut to the frame's size and accepted.
            if (got != static_cast<ssize_t>(sizeof into)) return DrainResult::ReadFailed;
            if (haveFrame && replacesFrame(incoming, packet))
                std::memcpy(&packet, &incoming, sizeof packet);
            haveFrame = true;
        }
        if (haveFrame && (++readWithFrame >= kMaxDrainDatagrams || !socket.pending()))
            return DrainResult::Frame;
    }
}
