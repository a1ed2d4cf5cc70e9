// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// One thread's wait on many descriptors: each is watched for what it wants, with a handler that
// runs when it is ready. epoll on Linux; poll in the POSIX-only build.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace quorvin::net {

// What a descriptor is watched for; a hang-up or an error is reported whatever it asks.
using Interest = unsigned;
constexpr Interest want_nothing = 0, want_read = 1, want_write = 2;

struct Readiness {
    bool readable = false;
    bool writable = false;
    bool failed = false; // a hang-up or an error: nothing more will come, or the socket broke
};

class EventLoop {
public:
    using Handler = std::function<void(Readiness)>;

    // Throws std::system_error when the platform gives no event set.
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Watches `fd` for `interest`; a descriptor watched already gets the new handler. Throws
    // std::system_error when the event set refuses it.
    void watch(int fd, Interest interest, Handler handler);
    // What `fd` is watched for from now on; nothing happens for one not watched.
    void change(int fd, Interest interest);
    // Before `fd` is closed: the poll backend would report a closed one as failed ever after.
    // Nothing happens for one not watched.
    void forget(int fd);

    // Waits up to `timeout` (negative: without end) and runs the handler of each ready descriptor
    // once. A handler may watch, change and forget any descriptor; one forgotten or watched anew
    // in this round is not run with what was ready for its old watch. An interrupted wait is an
    // empty round.
    void run_once(std::chrono::milliseconds timeout);

    // Readable while a watched descriptor is ready, so that this set can wait inside another
    // loop; -1 with the poll backend, which has no such descriptor.
    int ready_fd() const;

    // The platform's event set, one of two builds of event_loop_*.cpp.
    class Backend;
    struct Ready {
        int fd;
        std::uint32_t generation; // of the watch the readiness belongs to
        Readiness readiness;
    };

private:
    struct Entry {
        std::uint32_t generation;
        Interest interest;
        std::shared_ptr<Handler> handler;
    };

    std::unique_ptr<Backend> backend_;
    std::unordered_map<int, Entry> entries_;
    std::uint32_t next_generation_ = 1;
    std::vector<Ready> ready_;
};

} // namespace quorvin::net
