/*
 * Recognises client datagrams by exact length and six-byte prefix, and assembles frame datagrams
 * from a display list, a number byte and a ping byte. buildFrame copies a finished list, while
 * callers of displayListIn write the list in place and then call stampFrame themselves.
 */
#include "server/net/datagram.h"

#include <cstring>

namespace fels {

ParsedDatagram parseDatagram(std::span<const uint8_t> bytes, size_t size) {
    ParsedDatagram out;
    if (size != bytes.size()) return out;
    // Length is tested first, so memcmp and the fixed indexes stay inside the buffer.
    if (size == kKeysDatagramBytes && std::memcmp(bytes.data(), "zqkeys", 6) == 0) {
        out.kind = DatagramKind::Keys;
        out.keys = bytes[6];
        out.ping = bytes[7];
    } else if (size == kNameDatagramBytes && std::memcmp(bytes.data(), "zqname", 6) == 0) {
        out.kind = DatagramKind::Name;
        out.name = sanitizeName(bytes.subspan(6, kNameFieldBytes));
    }
    return out;
}

std::string sanitizeName(std::span<const uint8_t> field) {
    std::string name;
    for (uint8_t c : field) {
        if (c == 0) break;
        name.push_back(c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '?');
    }
    return name;
}

void buildFrame(const DisplayList& list, uint32_t frameNumber, uint8_t ping, FrameBytes& out) {
    std::memcpy(out.data(), list.data(), list.size());
    stampFrame(frameNumber, ping, out);
}

std::span<uint8_t, list::kDisplayListBytes> displayListIn(FrameBytes& frame) {
    static_assert(kFrameNumberOffset == list::kDisplayListBytes);
    return std::span(frame).first<list::kDisplayListBytes>();
}

void stampFrame(uint32_t frameNumber, uint8_t ping, FrameBytes& frame) {
    // Only the low byte is sent: frame 300 goes out as 44.
    frame[kFrameNumberOffset] = static_cast<uint8_t>(frameNumber & 0xff);
    frame[kFramePingOffset] = ping;
}

}  // namespace fels
