// Loopback addresses for socket tests, inside this build tree's block 127.A.B.0/24
// (tests/support/CMakeLists.txt derives A and B from the build directory's path; link
// test_loopback). Each test has an octet of its own in the block. Net n is the block n places
// on, 127.A.(B + n).0/24: where a test steps to when its address is taken anyway (another tree
// whose block came out the same), and where tests put strangers' addresses.
#pragma once

#include <cstdint>
#include <string>

#if !defined(FELS_TEST_NET_A) || !defined(FELS_TEST_NET_B)
#error "the loopback block comes from the CMake target test_loopback: link it"
#endif

namespace fels::test {

inline constexpr uint32_t kTestNetA = FELS_TEST_NET_A;  // second number of every address
inline constexpr uint32_t kTestNetB = FELS_TEST_NET_B;  // third number of net 0
static_assert(kTestNetA >= 1 && kTestNetA <= 254 && kTestNetB <= 255);

// Nets a test tries in turn before it gives up.
inline constexpr int kAddressNets = 32;

// 127.A.(B + net).octet in host byte order; net and octet 0 to 255 (the third number wraps).
inline constexpr uint32_t loopbackAddress(int net, int octet) {
    const uint32_t third = (kTestNetB + static_cast<uint32_t>(net)) & 0xffu;
    return (127u << 24) | (kTestNetA << 16) | (third << 8) | (static_cast<uint32_t>(octet) & 0xffu);
}

// The net of an address made by loopbackAddress.
inline constexpr int netOf(uint32_t address) {
    return static_cast<int>((((address >> 8) & 0xffu) - kTestNetB) & 0xffu);
}

// An address in host byte order as text, "127.A.B.C".
inline std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

// 127.A.B.octet as text: a test's own address of the block.
inline std::string loopbackText(int octet) {
    return dotted(loopbackAddress(0, octet));
}

}  // namespace fels::test
