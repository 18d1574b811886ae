/*
 * Builds the keys datagram and switches single button bits in place; pressing left or right also
 * releases the opposite one.
 */
#include "link/protocol.h"

#include <cstring>

KeysPacket::KeysPacket() : keys(kAlways), ping(0) {
    // Leaves out the string's terminating zero, for which `magic` has no room.
    std::memcpy(magic, "zqkeys", 6);
}

// Keeps `ping`, so the count runs on.
void KeysPacket::clear() {
    keys = kAlways;
}

void KeysPacket::fire(bool on) {
    keys = on ? (keys | kFire) : (keys & ~kFire);
}

void KeysPacket::left(bool on) {
    if (on) {
        keys |= kLeft;
        // Clears kRight alone, so the kLeft just set stays.
        right(false);
    } else {
        keys &= ~kLeft;
    }
}

void KeysPacket::right(bool on) {
    keys = on ? ((keys | kRight) & ~kLeft) : (keys & ~kRight);
}

void KeysPacket::button1(bool on) {
    keys = on ? (keys | kButton1) : (keys & ~kButton1);
}

void KeysPacket::button4(bool on) {
    keys = on ? (keys | kButton4) : (keys & ~kButton4);
}
