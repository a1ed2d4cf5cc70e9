// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the event loop asks of the platform's event set; event_loop_epoll.cpp and
// event_loop_poll.cpp each give it.

#include "net/event_loop.h"

namespace quorvin::net {

class EventLoop::Backend {
public:
    Backend();
    ~Backend();
    // Adds `fd`, or replaces what it is watched for; `generation` comes back with its readiness.
    void watch(int fd, Interest interest, std::uint32_t generation);
    void forget(int fd);
    // Replaces `ready` with what became ready within `timeout` (negative: without end).
    void wait(std::chrono::milliseconds timeout, std::vector<Ready>& ready);
    int ready_fd() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quorvin::net
