// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Sockets that are closed on exec from their first moment where Linux allows it, and sends
// that never raise SIGPIPE. The POSIX-only build sets the same flags with fcntl, a moment later.

#include <cstddef>

#include "net/unique_fd.h"

#include <sys/socket.h>

namespace quorvin::net {

// Close-on-exec, and non-blocking when asked; empty with errno set when the call fails.
UniqueFd open_socket(int family, int type, int protocol, bool non_blocking);
// The next connection on `listener`, non-blocking and close-on-exec; empty with errno set.
UniqueFd accept_socket(int listener, sockaddr* peer, socklen_t* length);

// send and sendmsg that fail with EPIPE on a closed peer instead of raising SIGPIPE: MSG_NOSIGNAL
// on Linux; in the POSIX-only build SIGPIPE is held blocked in the calling thread for the call and
// one it raised is taken before the mask comes back.
ssize_t send_without_signal(int fd, const void* data, std::size_t size);
ssize_t sendmsg_without_signal(int fd, const msghdr* message);

} // namespace quorvin::net
