// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The check that a loopback connection to the helper comes from the command it started.

#include <sys/types.h>

namespace quorvin::tunnel {

// The process of the local end of a loopback TCP connection accepted on `fd` is `root`
// or one of its descendants. Uses the peer credentials where the socket type has them and
// otherwise who holds the peer's socket (the proc file system; lsof in the POSIX-only build).
bool connection_comes_from(int fd, pid_t root);

} // namespace quorvin::tunnel
