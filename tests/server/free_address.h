// Loopback addresses for socket tests. Each test has an octet of its own; when port 1979 of
// 127.0.0.`octet` is taken (the same tests of another build running at the same time), the
// next of 127.1.0.`octet`, 127.2.0.`octet`, ... is used.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "server/net/net_constants.h"

namespace fels::test {

inline constexpr int kAddressNets = 32;

inline uint32_t loopbackAddress(int net, int octet) {
    return (127u << 24) | (static_cast<uint32_t>(net) << 16) | static_cast<uint32_t>(octet);
}

inline std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

// A socket bound to port 1979 of the first free candidate for `octet`; fd -1 if none is free.
struct HeldServerPort {
    int fd = -1;
    uint32_t address = 0;  // host byte order
    explicit HeldServerPort(int octet, int fromNet = 0) {
        for (int net = fromNet; net < kAddressNets; ++net) {
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(kServerPort);
            sa.sin_addr.s_addr = htonl(loopbackAddress(net, octet));
            if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                fd = s;
                address = loopbackAddress(net, octet);
                return;
            }
            close(s);
        }
    }
    ~HeldServerPort() { release(); }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// An address whose port 1979 was free a moment ago, for a server about to bind it (which may
// still lose the race and should then try the next net); 0 when none is free.
inline uint32_t freeServerAddress(int octet, int fromNet = 0) {
    HeldServerPort held(octet, fromNet);
    return held.address;
}

inline int netOf(uint32_t address) {
    return static_cast<int>((address >> 16) & 0xff);
}

}  // namespace fels::test
