// SPDX-License-Identifier: GPL-2.0-or-later
// Without a proc file system (macOS) lsof tells which processes hold a socket.
#include "local_peer_holder.h"

#include "process/children.h"
#include "process/programs.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorvin::tunnel {

namespace {

std::string endpoint_text(const sockaddr_in& address)
{
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

// lsof's fields: a "p" line names a process, each "n" line after it a file it holds, for a TCP
// socket "local->remote". Other processes' sockets on the same port list their ends the other way.
bool listing_shows_tree(const std::string& listing, const std::string& wanted, pid_t root)
{
    std::istringstream lines(listing);
    std::string line;
    pid_t pid = 0;
    while (std::getline(lines, line)) {
        if (line.rfind('p', 0) == 0)
            pid = static_cast<pid_t>(std::strtol(line.c_str() + 1, nullptr, 10));
        else if (line == "n" + wanted && pid > 0 && process::is_same_or_descendant(pid, root))
            return true;
    }
    return false;
}

} // namespace

bool socket_held_by_tree(const sockaddr_in& local, const sockaddr_in& remote, pid_t root)
{
    const std::string own_end = endpoint_text(local);
    try {
        const std::string listing = process::output_of("lsof", {"-w", "-nP", "-Fpn", "-iTCP@" + own_end});
        return listing_shows_tree(listing, own_end + "->" + endpoint_text(remote), root);
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace quorvin::tunnel
