// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/event_loop.h"

#include "net/event_loop_backend.h"

namespace quorvin::net {

EventLoop::EventLoop() : backend_(std::make_unique<Backend>()) {}

EventLoop::~EventLoop() = default;

void EventLoop::watch(int fd, Interest interest, Handler handler)
{
    const std::uint32_t generation = next_generation_++;
    backend_->watch(fd, interest, generation);
    entries_[fd] = Entry{generation, interest, std::make_shared<Handler>(std::move(handler))};
}

void EventLoop::change(int fd, Interest interest)
{
    const auto found = entries_.find(fd);
    if (found == entries_.end() || found->second.interest == interest)
        return;
    backend_->watch(fd, interest, found->second.generation);
    found->second.interest = interest;
}

void EventLoop::forget(int fd)
{
    if (entries_.erase(fd) != 0)
        backend_->forget(fd);
}

void EventLoop::run_once(std::chrono::milliseconds timeout)
{
    backend_->wait(timeout, ready_);
    // The list is the loop's own, and a handler may start a nested round: it walks a copy.
    const std::vector<Ready> round = ready_;
    for (const Ready& ready : round) {
        const auto found = entries_.find(ready.fd);
        if (found == entries_.end() || found->second.generation != ready.generation)
            continue;
        // Held here, since the handler may forget its own descriptor.
        const std::shared_ptr<Handler> handler = found->second.handler;
        if (*handler)
            (*handler)(ready.readiness);
    }
}

int EventLoop::ready_fd() const { return backend_->ready_fd(); }

} // namespace quorvin::net
