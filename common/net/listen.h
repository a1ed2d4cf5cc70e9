// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Listening TCP sockets and taking their connections.

#include "net/unique_fd.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace quorvin::net {

struct ListenOptions {
    int backlog = 511;
    bool non_blocking = false;
    // Several sockets, in one process or many, may listen on one port; the system spreads the
    // connections among them.
    bool reuse_port = false;
};

// One listening socket for each address of a name, all on one port.
using Listeners = std::vector<UniqueFd>;

// Listens on every address that `host` resolves to, so that a name with an IPv4 and an IPv6
// address is reached by either; an empty host is every address of the machine, in both families.
// Port 0 is one the system picks for the first address and the others then take. An address that
// this machine cannot have (::1 where IPv6 is off, say) is left out while another one listens;
// any other failure, such as the port taken on one of the addresses, refuses them all. Addresses
// are reusable at once after a restart. Throws std::runtime_error.
Listeners listen_tcp(const std::string& host, std::uint16_t port, const ListenOptions& options = {});
// The same for addresses already resolved (their ports are not read); `host` names them in errors.
Listeners listen_on_addresses(const std::vector<sockaddr_storage>& addresses, const std::string& host,
                              std::uint16_t port, const ListenOptions& options = {});
// 127.0.0.1, on a port the system picks.
UniqueFd listen_loopback(const ListenOptions& options = {});

struct Accepted {
    UniqueFd fd; // empty when nothing was taken; `error` then holds the errno of the accept
    sockaddr_storage peer{};
    int error = 0;
};

// One waiting connection, non-blocking and closed on exec.
Accepted accept_connection(int listener);

} // namespace quorvin::net
