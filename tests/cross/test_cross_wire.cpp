// The wire as each side writes it down: the player and the server share no code, so the port,
// the keys bits and the datagram sizes are written on both sides and must stay equal.
#include <gtest/gtest.h>

#include <cstddef>

#include "link/protocol.h"
#include "server/game/keys.h"
#include "server/net/net_constants.h"

namespace {

TEST(CrossWire, PortAndKeysBitsAreTheSameOnBothSides) {
    EXPECT_EQ(::kServerPort, fels::kServerPort);
    EXPECT_EQ(KeysPacket::kAlways, fels::kIdleKeys);
    EXPECT_EQ(KeysPacket::kLeft, fels::kKeyLeft);
    EXPECT_EQ(KeysPacket::kRight, fels::kKeyRight);
    EXPECT_EQ(KeysPacket::kFire, fels::kKeyFire);
}

TEST(CrossWire, DatagramSizesAreTheSameOnBothSides) {
    EXPECT_EQ(sizeof(KeysPacket), fels::kKeysDatagramBytes);
    EXPECT_EQ(sizeof(NamePacket), fels::kNameDatagramBytes);
    EXPECT_EQ(sizeof(NamePacket::name), fels::kNameFieldBytes);
    EXPECT_EQ(sizeof(FramePacket), fels::kFrameDatagramBytes);
    EXPECT_EQ(offsetof(FramePacket, frameNumber), fels::kFrameNumberOffset);
    EXPECT_EQ(offsetof(FramePacket, ping), fels::kFramePingOffset);
}

// What the player's packet holds after each decision is what the server reads as that button.
TEST(CrossWire, ThePlayersPacketSetsTheServersBits) {
    struct Case {
        const char* what;
        void (*press)(KeysPacket&);
        uint8_t expected;
    };
    const Case cases[] = {
        {"nothing", [](KeysPacket&) {}, fels::kIdleKeys},
        {"left", [](KeysPacket& k) { k.left(true); }, fels::kIdleKeys | fels::kKeyLeft},
        {"right", [](KeysPacket& k) { k.right(true); }, fels::kIdleKeys | fels::kKeyRight},
        {"fire", [](KeysPacket& k) { k.fire(true); }, fels::kIdleKeys | fels::kKeyFire},
        {"left, then right", [](KeysPacket& k) { k.left(true), k.right(true); },
         fels::kIdleKeys | fels::kKeyRight},
        {"fire and left, cleared", [](KeysPacket& k) { k.fire(true), k.left(true), k.clear(); },
         fels::kIdleKeys},
    };
    for (const Case& c : cases) {
        KeysPacket k;
        c.press(k);
        EXPECT_EQ(k.keys, c.expected) << c.what;
    }
}

}  // namespace
