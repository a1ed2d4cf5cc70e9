// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/socket_calls.h"

#include <fcntl.h>

#include <cerrno>

namespace quorvin::net {

namespace {

// The socket with the flags a Linux call would have given it; empty (errno kept) on failure.
UniqueFd with_flags(UniqueFd fd, bool non_blocking)
{
    if (!fd)
        return fd;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        (non_blocking && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)) {
        const int error = errno;
        fd.reset();
        errno = error;
        return fd;
    }
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return fd;
}

} // namespace

UniqueFd open_socket(int family, int type, int protocol, bool non_blocking)
{
    return with_flags(UniqueFd(::socket(family, type, protocol)), non_blocking);
}

UniqueFd accept_socket(int listener, sockaddr* peer, socklen_t* length)
{
    return with_flags(UniqueFd(::accept(listener, peer, length)), true);
}

} // namespace quorvin::net
