#include "server_link.h"

#include <cstdlib>

void ServerLink::run() {
    std::exit(1);
}
void ServerLink::sendKeys(const KeysPacket& packet) {
    (void)packet;
}
void ServerLink::receiveNewestFrame(FramePacket& packet) {
    (void)packet;
}
void ServerLink::sendName() {}
