// Who holds a local UDP socket, from /proc: how felsserver --run-player tells the player it
// started from a stranger on the same machine. The sender's address and port name one socket in
// the UDP table of the holder's network namespace (its own address, or the wildcard one bound to
// that port), and the socket's inode is among the descriptors of the processes that hold it.
#pragma once

#include <sys/types.h>

#include <string>

#include "server/net/transport.h"

namespace fels {

// Whether the UDP socket that sends from `from` (a local address) is held by a process of the
// process group `group` (the started player leads it). `procRoot` is "/proc", or another tree
// of the same shape for tests. False when no such socket is listed, for a datagram from
// another machine, and when /proc cannot be read.
bool socketHeldByGroup(const Endpoint& from, pid_t group, const std::string& procRoot = "/proc");

}  // namespace fels
