// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Loopback sockets for the tests: listeners on ports the system picks, and connections to them,
// from another loopback address when a test needs a second peer.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace harness {

int listen_loopback(std::uint16_t& port);
// A port that was free a moment ago (its listener is closed again).
std::uint16_t free_loopback_port();

// A listening loopback socket on a port the system picked, closed with the object.
struct Endpoint {
    int listener = -1;
    std::uint16_t port = 0;
    Endpoint() { listener = listen_loopback(port); }
    ~Endpoint() { ::close(listener); }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// A connected socket to host:port; -1 when it is refused.
int connect_loopback(std::uint16_t port, const std::string& host = "127.0.0.1");

struct ConnectFrom {
    // The connect is only started: the socket is non-blocking and may still be connecting.
    bool started_only = false;
    // The source port is picked per destination, so many connections share one source address.
    bool shared_source_ports = false;
    std::string to = "127.0.0.1";
};
// A TCP connection from the address `source` to port `port` of `how.to`; -1 (with errno) when it fails.
int connect_from(const std::string& source, std::uint16_t port, ConnectFrom how = {});

// -1 after the timeout.
int accept_within(int listener, std::chrono::milliseconds timeout);
void send_all(int fd, const std::string& data);
// Reads exactly `size` bytes; fewer when the stream ends or the time runs out.
std::string receive_exact(int fd, std::size_t size, std::chrono::milliseconds timeout);
// True when the peer closes (or resets) within the timeout, reading and dropping data meanwhile.
bool closed_within(int fd, std::chrono::milliseconds timeout);

} // namespace harness
