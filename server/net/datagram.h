// The server's reading and writing of the three datagram kinds.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "server/game/game.h"
#include "server/net/net_constants.h"

namespace fels {

enum class DatagramKind { Keys, Name, Invalid };

struct ParsedDatagram {
    DatagramKind kind = DatagramKind::Invalid;
    uint8_t keys = 0;  // Keys
    uint8_t ping = 0;  // Keys
    std::string name;  // Name: printable ASCII only
};

// `size` is the datagram's real length, which may exceed bytes.size() for a datagram that
// was read cut off: such a datagram is never valid.
ParsedDatagram parseDatagram(std::span<const uint8_t> bytes, size_t size);

// The name field up to its first zero byte, every byte outside printable ASCII (0x20..0x7e)
// replaced by '?', so that a report never prints a control character a client sent.
std::string sanitizeName(std::span<const uint8_t> field);

using FrameBytes = std::array<uint8_t, kFrameDatagramBytes>;

// Frame datagram n: the display list, n mod 256, the ping byte of the latest keys datagram.
void buildFrame(const DisplayList& list, uint32_t frameNumber, uint8_t ping, FrameBytes& out);
// The same in place: the display list's bytes within `frame`, written there, then the number and
// the ping set by stampFrame.
std::span<uint8_t, list::kDisplayListBytes> displayListIn(FrameBytes& frame);
void stampFrame(uint32_t frameNumber, uint8_t ping, FrameBytes& frame);

}  // namespace fels
