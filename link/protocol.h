// The datagrams exchanged with the game server, byte for byte as they travel.
#pragma once

#include <cstdint>

inline constexpr uint16_t kServerPort = 1979;

// Keys datagram: "zqkeys", the button bits, the ping byte. 8 bytes, sent as they lie.
struct KeysPacket {
    static constexpr uint8_t kAlways = 0x40;  // set by the constructor and clear()
    static constexpr uint8_t kLeft = 0x10;
    static constexpr uint8_t kRight = 0x08;
    static constexpr uint8_t kFire = 0x02;
    static constexpr uint8_t kButton1 = 0x01;  // a further game button; the player never sets it
    static constexpr uint8_t kButton4 = 0x04;  // a further game button; the player never sets it

    char magic[6];
    uint8_t keys;
    uint8_t ping;

    KeysPacket();
    void clear();
    void fire(bool on);
    void left(bool on);   // on also releases right
    void right(bool on);  // on also releases left
    void button1(bool on);
    void button4(bool on);
};
static_assert(sizeof(KeysPacket) == 8);

// Frame datagram: the 1024-byte display list, the frame number, the echoed ping.
struct FramePacket {
    uint8_t vectorRam[1024];
    uint8_t frameNumber;
    uint8_t ping;
};
static_assert(sizeof(FramePacket) == 1026);

// Name datagram: "zqname" and the player's name, zero-padded to 32 bytes.
struct NamePacket {
    char magic[6];
    char name[32];
};
static_assert(sizeof(NamePacket) == 38);

// The player's name datagram, fixed at build time.
inline constexpr NamePacket kNamePacket{{'z', 'q', 'n', 'a', 'm', 'e'}, "felsbot"};
