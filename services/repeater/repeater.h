#pragma once
// The ID-pairing repeater: one epoll loop over non-blocking sockets. A viewer gets the
// 12-byte greeting, each party sends its ID block, and two parties with the same ID
// on the two ports are joined; their bytes then move through a pipe per direction
// with splice(2), so the relay does not copy through user space.

#include "repeater_config.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class Repeater {
public:
    explicit Repeater(const RepeaterConfig& config);
    ~Repeater();
    Repeater(const Repeater&) = delete;
    Repeater& operator=(const Repeater&) = delete;

    std::uint16_t viewer_port() const;
    std::uint16_t server_port() const;
    // Serves until SIGTERM or SIGINT arrives (they are blocked and read through a signalfd).
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
