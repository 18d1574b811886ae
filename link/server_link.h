// The socket to the game server and the frame loop.
#pragma once

#include <cstdint>

#include "link/protocol.h"

class ServerLink {
  public:
    int sock;                // UDP socket descriptor, non-blocking; never closed
    uint32_t serverAddress;  // IPv4, network byte order

    // The frame loop: send keys, take the newest frame, report lost frames and latency on
    // standard output, decode, decide (FrameStep); after a stale frame, wait again without
    // sending. Runs until the process is killed or the link fails.
    [[noreturn]] void run();
    // Sends the 8 bytes of `packet` to the server's port. A send that would block drops the
    // datagram silently; any other failure ends the process with status 1.
    void sendKeys(const KeysPacket& packet);
    // Waits for a frame from the server (its address, port 1979), drains the queued datagrams
    // and leaves the newest frame in `packet` (see drainNewestFrame; a drain also ends
    // kMaxDrainNs after it first held a frame). Datagrams from any other sender are dropped.
    // A failed read or a datagram from the server shorter than 1026 bytes ends the process
    // with status 1.
    void receiveNewestFrame(FramePacket& packet);
    // Sends the 38-byte name datagram; the frame loop sends it only with a resend below.
    void sendName();

    // Until the first frame comes, the keys datagram last sent goes out again, with the name
    // datagram, about once a second (kResendMs): a server started after the player, or one that
    // lost the first datagram, still learns of it. Once frames flow nothing is sent again. The
    // name goes first: a copy that reaches a lockstep server after frame 0 went out is then
    // known for a greeting again, not taken for an answer.
    KeysPacket unanswered{};
    bool framesFlow = false;
};
