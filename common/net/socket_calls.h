// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Sockets that are closed on exec from their first moment where Linux allows it, and sends
// that never raise SIGPIPE. The POSIX-only build sets the same flags with fcntl, a moment later.

#include "net/unique_fd.h"

#include <sys/socket.h>

namespace quorvin::net {

// Close-on-exec, and non-blocking when asked; empty with errno set when the call fails.
UniqueFd open_socket(int family, int type, int protocol, bool non_blocking);
// The next connection on `listener`, non-blocking and close-on-exec; empty with errno set.
UniqueFd accept_socket(int listener, sockaddr* peer, socklen_t* length);

// For send and sendmsg. Without MSG_NOSIGNAL (the POSIX-only build) the sockets above carry
// SO_NOSIGPIPE where the system has it, and the programs ignore SIGPIPE.
#ifdef QUORVIN_POSIX_ONLY
constexpr int no_signal_flags = 0;
#else
constexpr int no_signal_flags = MSG_NOSIGNAL;
#endif

} // namespace quorvin::net
