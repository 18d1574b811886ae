// The socket to the game server and the frame loop.
#pragma once

#include <cstdint>

#include "protocol.h"

class ServerLink {
  public:
    int sock;                // UDP socket descriptor; never closed
    uint32_t serverAddress;  // IPv4, network byte order

    [[noreturn]] void run();
    void sendKeys(const KeysPacket& packet);
    void receiveNewestFrame(FramePacket& packet);
    void sendName();
};
