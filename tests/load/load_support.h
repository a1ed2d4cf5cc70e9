// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the load runs share: connections from chosen loopback addresses,
// and what /proc says about a service under load.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace load {

// The n-th address of a loopback block: 127.<block>.<n / 250>.<n % 250 + 1>.
std::string loopback_address(int block, int n);

// A non-blocking TCP connect from `source` to 127.0.0.1:port, under way or done; -1 when no socket could be had.
int start_connect(const std::string& source, std::uint16_t port);
// After EPOLLOUT on a connecting socket: 0 when connected, else the error number.
int connect_result(int fd);

struct Memory {
    long rss_kib = -1;
    long peak_rss_kib = -1; // VmHWM
};
Memory memory_of(pid_t pid);
// Open descriptors of a process, sockets included.
long descriptor_count(pid_t pid);

std::string mib_text(long kib);

} // namespace load
