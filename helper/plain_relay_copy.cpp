// SPDX-License-Identifier: GPL-2.0-or-later
// The plain relay where splice is missing (the POSIX-only build): read and write through a buffer.
#include "tunnel_streams.h"

#include "net/stream.h"

#include <memory>

namespace quorvin::tunnel {

namespace {

// As much as a loopback socket's buffer commonly holds, so one read rarely leaves bytes behind.
constexpr std::size_t plain_chunk = 256 * 1024;

} // namespace

void relay_plain_stream(int from, int to)
{
    const auto buffer = std::make_unique<char[]>(plain_chunk);
    for (;;) {
        const std::size_t got = net::receive_some(from, buffer.get(), plain_chunk);
        if (got == 0)
            return;
        net::send_all(to, {buffer.get(), got});
    }
}

} // namespace quorvin::tunnel
