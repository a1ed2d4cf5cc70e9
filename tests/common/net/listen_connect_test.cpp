// SPDX-License-Identifier: GPL-2.0-or-later
#include "loopback.h"
#include "net/address.h"
#include "net/connect.h"
#include "net/listen.h"
#include "net/socket_options.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace quorvin::net;
using namespace std::chrono_literals;

int option(int fd, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

bool closed_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::string error_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// The one socket of a host that has one address.
UniqueFd only(Listeners listeners)
{
    EXPECT_EQ(listeners.size(), 1u);
    return listeners.empty() ? UniqueFd() : std::move(listeners.front());
}

sockaddr_storage numeric(const std::string& host)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "0", &hints, &found) != 0)
        throw std::runtime_error("not a numeric address: " + host);
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return address;
}

bool ipv6_loopback_here()
{
    try {
        listen_tcp("::1", 0);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The listener takes a connection that a client makes to `host` on its port.
bool reached_through(const std::string& host, int listener)
{
    const UniqueFd client = connect_tcp(host, local_port(listener), 5s);
    pollfd waiting{listener, POLLIN, 0};
    return ::poll(&waiting, 1, 5000) == 1 && accept_connection(listener).fd;
}

TEST(Listen, LoopbackOnAPortTheSystemPicksThatAClientReaches)
{
    const UniqueFd listener = listen_loopback();
    const std::uint16_t port = local_port(listener.get());
    ASSERT_NE(port, 0);
    EXPECT_EQ(address_text(local_address(listener.get())), "127.0.0.1");
    EXPECT_FALSE(non_blocking(listener.get()));
    EXPECT_TRUE(closed_on_exec(listener.get()));
    EXPECT_EQ(option(listener.get(), SOL_SOCKET, SO_REUSEADDR), 1);

    const UniqueFd client = connect_tcp("127.0.0.1", port, 5s);
    EXPECT_FALSE(non_blocking(client.get())) << "a connected socket is blocking";
    EXPECT_TRUE(closed_on_exec(client.get()));
    EXPECT_EQ(option(client.get(), IPPROTO_TCP, TCP_NODELAY), 1);
    const Accepted accepted = accept_connection(listener.get());
    ASSERT_TRUE(accepted.fd);
    EXPECT_TRUE(non_blocking(accepted.fd.get()));
    EXPECT_TRUE(closed_on_exec(accepted.fd.get()));
    EXPECT_EQ(address_text(accepted.peer), "127.0.0.1");
    EXPECT_EQ(port_of(accepted.peer), local_port(client.get()));
}

TEST(Listen, ANonBlockingListenerSaysWhenNothingWaits)
{
    const UniqueFd listener = only(listen_tcp("127.0.0.1", 0, {.backlog = 16, .non_blocking = true}));
    EXPECT_TRUE(non_blocking(listener.get()));
    const Accepted none = accept_connection(listener.get());
    EXPECT_FALSE(none.fd);
    EXPECT_EQ(none.error, EAGAIN);
}

TEST(Listen, APortInUseIsRefusedUnlessEverySocketSharesIt)
{
    const UniqueFd first = listen_loopback();
    const std::uint16_t port = local_port(first.get());
    EXPECT_EQ(error_of([&] { listen_tcp("127.0.0.1", port); }),
              "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(EADDRINUSE));

    const UniqueFd shared = only(listen_tcp("127.0.0.1", 0, {.reuse_port = true}));
    const std::uint16_t shared_port = local_port(shared.get());
    const UniqueFd second = only(listen_tcp("127.0.0.1", shared_port, {.reuse_port = true}));
    EXPECT_EQ(local_port(second.get()), shared_port);
    EXPECT_EQ(option(second.get(), SOL_SOCKET, SO_REUSEPORT), 1);
}

TEST(Listen, APortListensAgainAtOnceAfterARestart)
{
    std::uint16_t port = 0;
    {
        const UniqueFd listener = listen_loopback();
        port = local_port(listener.get());
        const UniqueFd client = connect_tcp("127.0.0.1", port, 5s);
        // The server side closes first, so its end of the connection stays in TIME_WAIT.
        accept_connection(listener.get());
    }
    EXPECT_EQ(local_port(only(listen_tcp("127.0.0.1", port)).get()), port);
}

// The addresses are given, not resolved, so what the machine's resolver says of a name does not
// matter here.
TEST(Listen, EveryAddressOfANameListensOnOnePort)
{
    if (!ipv6_loopback_here())
        GTEST_SKIP() << "no IPv6 loopback here";
    const Listeners listeners = listen_on_addresses({numeric("::1"), numeric("127.0.0.1")}, "localhost", 0);
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(address_text(local_address(listeners[0].get())), "::1");
    EXPECT_EQ(address_text(local_address(listeners[1].get())), "127.0.0.1");
    EXPECT_EQ(local_port(listeners[0].get()), local_port(listeners[1].get()));
    EXPECT_TRUE(reached_through("::1", listeners[0].get()));
    EXPECT_TRUE(reached_through("127.0.0.1", listeners[1].get()));
}

TEST(Listen, EveryAddressOfTheMachineInBothFamilies)
{
    if (!ipv6_loopback_here())
        GTEST_SKIP() << "no IPv6 loopback here";
    const Listeners listeners = listen_tcp("", 0);
    ASSERT_EQ(listeners.size(), 2u);
    std::vector<int> families;
    for (const UniqueFd& listener : listeners) {
        families.push_back(local_address(listener.get()).ss_family);
        EXPECT_EQ(local_port(listener.get()), local_port(listeners[0].get()));
        EXPECT_TRUE(reached_through(families.back() == AF_INET6 ? "::1" : "127.0.0.1", listener.get()));
    }
    std::sort(families.begin(), families.end());
    EXPECT_EQ(families, (std::vector<int>{AF_INET, AF_INET6}));
}

TEST(Listen, AnAddressThisMachineCannotHaveIsLeftOut)
{
    // Documentation addresses, never a machine's own.
    const Listeners listeners = listen_on_addresses(
        {numeric("192.0.2.1"), numeric("2001:db8::1"), numeric("127.0.0.1"), numeric("127.0.0.1")}, "a name", 0);
    ASSERT_EQ(listeners.size(), 1u) << "each address once";
    EXPECT_EQ(address_text(local_address(listeners[0].get())), "127.0.0.1");

    const std::string error = error_of([] { listen_on_addresses({numeric("192.0.2.1")}, "elsewhere", 5500); });
    EXPECT_EQ(error, "cannot listen on elsewhere:5500: " + std::string(std::strerror(EADDRNOTAVAIL)));
}

TEST(Listen, APortTakenOnOneAddressRefusesThemAll)
{
    if (!ipv6_loopback_here())
        GTEST_SKIP() << "no IPv6 loopback here";
    const UniqueFd blocker = listen_loopback();
    const std::uint16_t port = local_port(blocker.get());
    EXPECT_EQ(error_of([&] {
                  listen_on_addresses({numeric("::1"), numeric("127.0.0.1")}, "localhost", port);
              }),
              "cannot listen on localhost:" + std::to_string(port) + ": " + std::strerror(EADDRINUSE));
    UniqueFd left;
    try {
        left = only(listen_tcp("::1", port));
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "another program took the port on ::1 meanwhile";
    }
    EXPECT_TRUE(left) << "the address that did bind was let go";
}

TEST(Listen, AnUnknownHostSaysSo)
{
    EXPECT_EQ(error_of([] {
                  listen_tcp("no-such-host.invalid", 0);
              }).rfind("cannot resolve listen address no-such-host.invalid: ", 0),
              0u);
}

TEST(Connect, FailuresNameTheHostAndTheReason)
{
    std::uint16_t closed_port = 0;
    {
        const UniqueFd listener = listen_loopback();
        closed_port = local_port(listener.get());
    }
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string starts;
    };
    for (const Case& c : {
             Case{"127.0.0.1", closed_port,
                  "cannot connect to 127.0.0.1:" + std::to_string(closed_port) + ": " + std::strerror(ECONNREFUSED)},
             Case{"no-such-host.invalid", 5500, "cannot resolve no-such-host.invalid: "},
         }) {
        const std::string error = error_of([&] { connect_tcp(c.host, c.port, 2s); });
        EXPECT_EQ(error.rfind(c.starts, 0), 0u) << error;
    }
}

TEST(Connect, AListenerThatTakesNothingMoreTimesOut)
{
    const UniqueFd listener = only(listen_tcp("127.0.0.1", 0, {.backlog = 0}));
    const std::uint16_t port = local_port(listener.get());
    // Nothing is accepted: once the queue is full the system drops further attempts unanswered.
    std::vector<UniqueFd> queued;
    for (int i = 0; i < 4; ++i) {
        queued.emplace_back(harness::connect_from("127.0.0.1", port, {.started_only = true}));
    }
    ::usleep(100'000);
    EXPECT_EQ(error_of([&] { connect_tcp("127.0.0.1", port, 300ms); }),
              "cannot connect to 127.0.0.1:" + std::to_string(port) + ": timed out");
}

TEST(Connect, FallsBackToTheAddressThatListens)
{
    const UniqueFd listener = listen_loopback();
    const UniqueFd client = connect_tcp("localhost", local_port(listener.get()), 5s);
    EXPECT_EQ(address_text(peer_address(client.get())), "127.0.0.1");
}

TEST(SocketOptions, NonBlockingGoesBothWays)
{
    const UniqueFd listener = listen_loopback();
    set_non_blocking(listener.get());
    EXPECT_TRUE(non_blocking(listener.get()));
    set_non_blocking(listener.get(), false);
    EXPECT_FALSE(non_blocking(listener.get()));
    EXPECT_THROW(set_non_blocking(-1), std::system_error);
}

} // namespace
