// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/unique_fd.h"

#include "net/system_error.h"

#include <fcntl.h>
#include <unistd.h>

namespace quorvin::net {

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

PipeEnds open_pipe(int flags)
{
    int ends[2];
#if defined(__linux__) && !defined(QUORVIN_POSIX_ONLY)
    if (::pipe2(ends, flags) != 0)
        fail_errno("pipe2");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
#else
    // Without pipe2 the flags follow at once; a program started meanwhile by another thread
    // could inherit the ends.
    if (::pipe(ends) != 0)
        fail_errno("pipe");
    PipeEnds pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    for (const int fd : ends) {
        if ((flags & O_CLOEXEC) != 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            fail_errno("fcntl");
        if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            fail_errno("fcntl");
    }
    return pipe;
#endif
}

} // namespace quorvin::net
