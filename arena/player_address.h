// Where the in-process player sits as the match sees it, and how its keys reach the match: one
// place for every in-process end (lockstep, timed, and the Python caller's).
#pragma once

#include <cstring>

#include "link/protocol.h"
#include "server/net/transport.h"

namespace arena {

// The player's address as the match sees it; it never reaches a socket.
inline constexpr fels::Endpoint kPlayerAddress{0x7f000001, 40000};

// `out` becomes the keys datagram `keys`, sent from the player's address.
inline void putKeysDatagram(const KeysPacket& keys, fels::Datagram& out) {
    out.from = kPlayerAddress;
    out.size = sizeof keys;
    std::memcpy(out.bytes.data(), &keys, sizeof keys);
}

}  // namespace arena
