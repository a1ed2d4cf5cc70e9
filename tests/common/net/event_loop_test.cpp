// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/event_loop.h"
#include "net/unique_fd.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace {

using namespace std::chrono_literals;
using quorvin::net::EventLoop;
using quorvin::net::Readiness;
using quorvin::net::UniqueFd;
namespace net = quorvin::net;

// Both ends of a connected stream socket pair.
struct Pair {
    UniqueFd a, b;
};

Pair socket_pair()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        throw std::runtime_error("socketpair");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void send_byte(int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); }

// What each descriptor's handler saw, by descriptor.
struct Seen {
    std::map<int, Readiness> by_fd;
    EventLoop::Handler recorder(int fd)
    {
        return [this, fd](Readiness ready) { by_fd[fd] = ready; };
    }
};

TEST(EventLoop, RunsTheHandlersOfWhatIsReadyAndOnlyThose)
{
    EventLoop loop;
    Pair ready = socket_pair(), quiet = socket_pair();
    Seen seen;
    loop.watch(ready.a.get(), net::want_read, seen.recorder(ready.a.get()));
    loop.watch(quiet.a.get(), net::want_read, seen.recorder(quiet.a.get()));

    loop.run_once(0ms);
    EXPECT_TRUE(seen.by_fd.empty());

    send_byte(ready.b.get());
    loop.run_once(10s);
    ASSERT_EQ(seen.by_fd.size(), 1u);
    EXPECT_TRUE(seen.by_fd[ready.a.get()].readable);
    EXPECT_FALSE(seen.by_fd[ready.a.get()].writable);
}

TEST(EventLoop, ChangeDecidesWhatADescriptorIsWatchedFor)
{
    EventLoop loop;
    Pair pair = socket_pair();
    Seen seen;
    loop.watch(pair.a.get(), net::want_read, seen.recorder(pair.a.get()));
    loop.run_once(0ms);
    EXPECT_TRUE(seen.by_fd.empty()) << "a socket with room but nothing to read";

    loop.change(pair.a.get(), net::want_read | net::want_write);
    loop.run_once(10s);
    EXPECT_TRUE(seen.by_fd[pair.a.get()].writable);

    seen.by_fd.clear();
    send_byte(pair.b.get());
    loop.change(pair.a.get(), net::want_nothing);
    loop.run_once(0ms);
    EXPECT_TRUE(seen.by_fd.empty()) << "a descriptor watched for nothing";
    loop.change(-1, net::want_read); // not watched: nothing happens
}

TEST(EventLoop, AHangUpIsReportedWhateverTheInterest)
{
    EventLoop loop;
    Pair pair = socket_pair();
    Seen seen;
    loop.watch(pair.a.get(), net::want_nothing, seen.recorder(pair.a.get()));
    pair.b.reset();
    loop.run_once(10s);
    ASSERT_EQ(seen.by_fd.count(pair.a.get()), 1u);
    EXPECT_TRUE(seen.by_fd[pair.a.get()].failed);
}

// A handler that ends another connection, or its own, in the round both became ready.
TEST(EventLoop, ADescriptorForgottenInARoundIsNotRunForIt)
{
    EventLoop loop;
    Pair first = socket_pair(), second = socket_pair();
    int runs = 0;
    const auto forget_both = [&](Readiness) {
        ++runs;
        loop.forget(first.a.get());
        loop.forget(second.a.get());
    };
    loop.watch(first.a.get(), net::want_read, forget_both);
    loop.watch(second.a.get(), net::want_read, forget_both);
    send_byte(first.b.get());
    send_byte(second.b.get());
    loop.run_once(10s);
    EXPECT_EQ(runs, 1);
    loop.run_once(0ms);
    EXPECT_EQ(runs, 1);
    loop.forget(first.a.get()); // twice: nothing happens
}

TEST(EventLoop, WatchingAgainReplacesTheHandler)
{
    EventLoop loop;
    Pair pair = socket_pair();
    int old_runs = 0, new_runs = 0;
    loop.watch(pair.a.get(), net::want_read, [&](Readiness) { ++old_runs; });
    loop.watch(pair.a.get(), net::want_read, [&](Readiness) { ++new_runs; });
    send_byte(pair.b.get());
    loop.run_once(10s);
    EXPECT_EQ(old_runs, 0);
    EXPECT_EQ(new_runs, 1);
}

// The broker's loop waits on the Redis registry's set this way.
TEST(EventLoop, ItsReadyDescriptorLetsItWaitInsideAnotherLoop)
{
    EventLoop inner;
    if (inner.ready_fd() < 0)
        GTEST_SKIP() << "the poll backend cannot be waited on";
    Pair pair = socket_pair();
    inner.watch(pair.a.get(), net::want_read, {});
    pollfd entry{inner.ready_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
    send_byte(pair.b.get());
    EXPECT_EQ(::poll(&entry, 1, 10'000), 1);
}

} // namespace
