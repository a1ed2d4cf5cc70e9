// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/socket_calls.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace quorvin::net {

namespace {

// The socket with the flags a Linux call would have given it; empty (errno kept) on failure.
UniqueFd with_flags(UniqueFd fd, bool non_blocking)
{
    if (!fd)
        return fd;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        (non_blocking && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)) {
        const int error = errno;
        fd.reset();
        errno = error;
        return fd;
    }
    return fd;
}

// SIGPIPE blocked in this thread while it lives; one raised meanwhile is taken, not delivered.
// One pending before stays pending.
class PipeSignalHeld {
public:
    PipeSignalHeld()
    {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
        pending_before_ = pending();
    }
    ~PipeSignalHeld()
    {
        const int error = errno;
        if (!pending_before_ && pending()) {
            int taken = 0;
            ::sigwait(&pipe_signal_, &taken);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = error;
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

private:
    static bool pending()
    {
        sigset_t signals;
        return ::sigpending(&signals) == 0 && sigismember(&signals, SIGPIPE) == 1;
    }

    sigset_t pipe_signal_, previous_;
    bool pending_before_ = false;
};

} // namespace

UniqueFd open_socket(int family, int type, int protocol, bool non_blocking)
{
    return with_flags(UniqueFd(::socket(family, type, protocol)), non_blocking);
}

UniqueFd accept_socket(int listener, sockaddr* peer, socklen_t* length)
{
    return with_flags(UniqueFd(::accept(listener, peer, length)), true);
}

ssize_t send_without_signal(int fd, const void* data, std::size_t size)
{
    const PipeSignalHeld held;
    return ::send(fd, data, size, 0);
}

ssize_t sendmsg_without_signal(int fd, const msghdr* message)
{
    const PipeSignalHeld held;
    return ::sendmsg(fd, message, 0);
}

} // namespace quorvin::net
