// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Who holds the other end of a loopback TCP connection: the proc file system on Linux
// (local_peer_proc.cpp), lsof in the POSIX-only build (local_peer_lsof.cpp).

#include <netinet/in.h>
#include <sys/types.h>

namespace quorvin::tunnel {

// A process of `root`'s tree holds the socket whose own end is `local` and whose far end is `remote`.
bool socket_held_by_tree(const sockaddr_in& local, const sockaddr_in& remote, pid_t root);

} // namespace quorvin::tunnel
