// Whether a process has ended, for tests of how felsserver stops its player.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace fels::test {

// Whether process `pid` is gone now or within `ms` (any process: a pidfd tells of its end).
inline bool goneWithin(pid_t pid, int ms) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const bool gone = poll(&p, 1, ms) > 0;
    close(fd);
    return gone;
}

}  // namespace fels::test
