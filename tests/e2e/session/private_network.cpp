// SPDX-License-Identifier: GPL-2.0-or-later
#include "private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace e2e {

namespace {

// Finds a loopback address on which the tool's three fixed ports can be bound, trying each with a
// socket that is closed again at once. If one is taken, the process moves into a network namespace
// of its own, brings up loopback there and tries the same address again.
bool port_free(const std::string& host, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

bool fixed_ports_free(const std::string& host)
{
    for (const int port : {tool_broker_port, tool_repeater_server_port, tool_repeater_viewer_port})
        if (!port_free(host, port))
            return false;
    return true;
}

// The kernel wants an id map in a single write, so a short write counts as failure.
bool write_id_map(const char* file, const std::string& text)
{
    const int fd = open(file, O_WRONLY);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// A network of this process and its children alone: a loopback interface with every port free.
bool enter_own_network()
{
    if (unshare(CLONE_NEWNET) == 0)
        return loopback_up();
    // Read before unshare: in a new user namespace without a map they would give the overflow id.
    const auto uid = getuid(), gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // An unprivileged process may write gid_map only after setgroups is denied.
    write_id_map("/proc/self/setgroups", "deny");
    return write_id_map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_id_map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") && loopback_up();
}

} // namespace

bool loopback_up()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so that IFF_UP is added to them.
    const bool up =
        ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    return up;
}

std::string private_loopback_host()
{
    const int pid = static_cast<int>(getpid());
    const std::string host =
        "127." + std::to_string(60 + pid % 150) + "." + std::to_string(1 + (pid / 150) % 250) + ".9";
    if (fixed_ports_free(host))
        return host;
    if (enter_own_network() && fixed_ports_free(host))
        return host;
    return {};
}

} // namespace e2e
