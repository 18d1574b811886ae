/*
 * Checks the client's two datagram types byte by byte, since their memory layout is what goes over
 * the wire. A keys packet is copied out as eight raw bytes and compared whole, so a setter that
 * spills into the magic or the ping fails just as a wrong key bit does. The key operations run as
 * a table: each case applies a short series of setter calls to a new packet and gives the one key
 * byte that must result. The name packet is a constant and is compared once, over its full size.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "link/protocol.h"

namespace {

// The copy length is the packet's size and the target holds 8 bytes, so this relies on KeysPacket
// being exactly 8 bytes: 6 of magic, then keys, then ping.
std::array<uint8_t, 8> bytesOf(const KeysPacket& p) {
    std::array<uint8_t, 8> b;
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

TEST(KeysPacket, FreshPacketIsMagicIdleKeysAndPingZero) {
    const std::array<uint8_t, 8> expected{'z', 'q', 'k', 'e', 'y', 's', 0x40, 0x00};
    EXPECT_EQ(bytesOf(KeysPacket()), expected);
}

// One row of the table: apply edits the packet in place, and keys is the whole key byte
// afterwards, including the 0x40 bit.
struct KeysCase {
    std::string name;
    std::function<void(KeysPacket&)> apply;
    uint8_t keys;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const KeysCase& c, std::ostream* os) {
    *os << c.name;
}

class KeysOps : public testing::TestWithParam<KeysCase> {};

// Each case starts from a packet whose ping is 0x5A, so every operation can be seen to leave
// the magic and the ping alone.
TEST_P(KeysOps, SetsExactlyTheseBits) {
    KeysPacket p;
    p.ping = 0x5A;
    GetParam().apply(p);
    const std::array<uint8_t, 8> expected{'z', 'q', 'k', 'e', 'y', 's', GetParam().keys, 0x5A};
    EXPECT_EQ(bytesOf(p), expected);
}

// Left is 0x10 and right is 0x08, and switching one on clears the other: left then right gives
// 0x40 + 0x08 = 0x48, not 0x58. Switching one off leaves the other as it was. Names must be unique
// and alphanumeric, because the last argument turns them into test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeysOps,
    testing::Values(KeysCase{"LeftThenRight",
                             [](KeysPacket& p) {
                                 p.left(true);
                                 p.right(true);
                             },
                             0x48},
                    KeysCase{"RightThenLeft",
                             [](KeysPacket& p) {
                                 p.right(true);
                                 p.left(true);
                             },
                             0x50},
                    KeysCase{"LeftOffKeepsRight",
                             [](KeysPacket& p) {
                                 p.right(true);
                                 p.left(false);
                             },
                             0x48},
                    KeysCase{"RightOffKeepsLeft",
                             [](KeysPacket& p) {
                                 p.left(true);
                                 p.right(false);
                             },
                             0x50},
                    KeysCase{"FireAndLeft",
                             [](KeysPacket& p) {
                                 // Fire (0x02) is independent of turning: 0x40 + 0x02 + 0x10 =
                                 // 0x52.
                                 p.fire(true);
                                 p.left(true);
                             },
                             0x52},
                    KeysCase{"FireOff",
                             [](KeysPacket& p) {
                                 p.fire(true);
                                 p.left(true);
                                 p.fire(false);
                             },
                             0x50},
                    KeysCase{"ClearAfterFireAndLeft",
                             [](KeysPacket& p) {
                                 p.fire(true);
                                 p.left(true);
                                 p.clear();
                             },
                             0x40},
                    KeysCase{"ClearRestoresAlwaysBit",
                             [](KeysPacket& p) {
                                 // Clearing assigns the idle value rather than masking bits off,
                                 // so even a zero byte comes back as 0x40.
                                 p.keys = 0;
                                 p.clear();
                             },
                             0x40},
                    KeysCase{"FurtherButtons",
                             [](KeysPacket& p) {
                                 // Button 1 is 0x01 and button 4 is 0x04, and they combine freely:
                                 // 0x40 + 0x01 + 0x04 = 0x45.
                                 p.button1(true);
                                 p.button4(true);
                             },
                             0x45},
                    KeysCase{"FurtherButtonsOff",
                             [](KeysPacket& p) {
                                 p.button1(true);
                                 p.button4(true);
                                 p.button1(false);
                             },
                             0x44},
                    // No setter touches 0x40, not even on a packet that lacks it.
                    KeysCase{"SettersLeaveAlwaysBitAlone",
                             [](KeysPacket& p) {
                                 // The byte goes 0x00, 0x02, 0x12, then 0x0A as right replaces
                                 // left, stays 0x0A as left is already off, and ends at 0x08.
                                 p.keys = 0;
                                 p.fire(true);
                                 p.left(true);
                                 p.right(true);
                                 p.left(false);
                                 p.fire(false);
                             },
                             0x08}),
    [](const testing::TestParamInfo<KeysCase>& info) { return info.param.name; });

TEST(NamePacket, IsMagicThenNameThenZeros) {
    std::vector<uint8_t> expected{'z', 'q', 'n', 'a', 'm', 'e', 'f', 'e', 'l', 's', 'b', 'o', 't'};
    expected.resize(38, 0);
    // Sized from the packet itself, so a packet of any length but 38 fails the comparison: 6 bytes
    // of magic, 7 of name and 25 zeros.
    std::vector<uint8_t> actual(sizeof kNamePacket);
    std::memcpy(actual.data(), &kNamePacket, sizeof kNamePacket);
    EXPECT_EQ(actual, expected);
}

}  // namespace
