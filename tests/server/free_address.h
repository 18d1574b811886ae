// Server addresses for socket tests: port 1979 of the test's own address in this build tree's
// loopback block (tests/support/loopback_block.h), or of the same octet in the next net when
// that is taken.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "server/net/net_constants.h"
#include "tests/support/loopback_block.h"

namespace fels::test {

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

}  // namespace fels::test
