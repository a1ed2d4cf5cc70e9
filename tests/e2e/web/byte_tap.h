// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A TCP hop between two programs that keeps a copy of every byte of each direction, so that a
// test can see what passed between them.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class ByteTap {
public:
    // Listens on a loopback port of its own and joins each connection to host:port.
    ByteTap(const std::string& host, std::uint16_t port);
    ~ByteTap();
    std::uint16_t port() const { return port_; }
    // Bytes from the connecting side to the target, and back, of all connections so far.
    std::string forward() const;
    std::string backward() const;

private:
    void serve();
    void relay(int from, int to, std::string& copy);
    std::string host_;
    std::uint16_t target_port_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::string forward_, backward_;
    std::thread thread_;
};
