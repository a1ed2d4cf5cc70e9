// SPDX-License-Identifier: GPL-2.0-or-later
// The plain relay on Linux: splice moves the bytes through a pipe without copying them to user space.
#include "tunnel_streams.h"

#include "net/system_error.h"
#include "net/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvin::tunnel {

namespace {

using net::fail_errno;

// The most a user's pipe may hold by the kernel's default; a larger pipe moves more per call.
constexpr int plain_pipe_size = 1 << 20;

} // namespace

void relay_plain_stream(int from, int to)
{
    const net::PipeEnds pipe = net::open_pipe(O_CLOEXEC);
    const int read_end = pipe.read_end.get(), write_end = pipe.write_end.get();
    fcntl(write_end, F_SETPIPE_SZ, plain_pipe_size); // a pipe of the default size only moves less a call
    const int capacity = fcntl(write_end, F_GETPIPE_SZ);
    if (capacity <= 0)
        fail_errno("fcntl F_GETPIPE_SZ");
    for (;;) {
        ssize_t got = splice(from, nullptr, write_end, nullptr, static_cast<std::size_t>(capacity), SPLICE_F_MOVE);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return;
        if (got < 0)
            fail_errno("recv");
        while (got > 0) {
            const ssize_t moved = splice(read_end, nullptr, to, nullptr, static_cast<std::size_t>(got), SPLICE_F_MOVE);
            if (moved < 0 && errno == EINTR)
                continue;
            if (moved < 0)
                fail_errno("send");
            got -= moved;
        }
    }
}

} // namespace quorvin::tunnel
