// The byte stream of the pages' data: unsigned integers as base-128 varints (seven bits a byte,
// low first, the top bit set on every byte but the last), signed ones zigzagged first (0, -1, 1,
// -2, ... as 0, 1, 2, 3, ...). The pages' scripts decode the same.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace fels::view {

inline uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t unzigzag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

inline void putVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
inline void putSigned(std::string& out, int64_t v) {
    putVarint(out, zigzag(v));
}

// Reads from the front of a byte span; any read past the end, or a varint longer than 64 bits,
// marks it failed, and every read after that gives 0.
struct ByteReader {
    std::span<const uint8_t>& in;
    bool failed = false;

    uint8_t byte() {
        if (in.empty()) {
            failed = true;
            return 0;
        }
        uint8_t b = in[0];
        in = in.subspan(1);
        return b;
    }
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t b = byte();
            if (failed) return 0;
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        failed = true;
        return 0;
    }
    int64_t signedVarint() { return unzigzag(varint()); }
};

}  // namespace fels::view
