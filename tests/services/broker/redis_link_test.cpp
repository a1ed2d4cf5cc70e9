// SPDX-License-Identifier: GPL-2.0-or-later
// The link to Redis against a real redis-server behind a proxy that spoils its replies: a slow
// reply costs a command its deadline, an oversized one is refused before it fills the memory.

#include "eventually.h"
#include "redis_fault_proxy.h"
#include "redis_link.h"
#include "redis_server.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>

using namespace std::chrono_literals;
using namespace quorvin::broker;

namespace {

// The process's peak resident memory, in KiB.
long peak_memory_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// A reply to a command sent without waiting, taken as the stream link takes it.
RedisReply received(RedisLink& link)
{
    std::optional<RedisReply> reply;
    const auto arrived = [&] {
        pollfd p{link.fd(), POLLIN, 0};
        poll(&p, 1, 100);
        return (reply = link.receive()).has_value();
    };
    if (harness::eventually(arrived, 30s))
        return *reply;
    throw std::runtime_error("no reply");
}

} // namespace

TEST(RedisLink, ASlowOrOversizedReplyIsALostLink)
{
    RedisServer redis;
    RedisFaultProxy proxy(redis.port());
    struct Case {
        RedisFaultProxy::Fault fault;
        bool waiting; // command() waits for its reply; send() and receive() do not
        std::string message_part;
    };
    using F = RedisFaultProxy::Fault;
    const Case cases[] = {
        {F::trickle, true, "did not answer within 500 ms"}, {F::huge_bulk, true, "more than 1048576 bytes"},
        {F::huge_bulk, false, "more than 1048576 bytes"},   {F::huge_array, true, "more than 4096 elements"},
        {F::huge_array, false, "more than 4096 elements"},
    };
    const long peak_before = peak_memory_kib();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message_part + (c.waiting ? ", waiting" : ", not waiting"));
        RedisLink link({"127.0.0.1", proxy.port(), 0, ""}, 500ms);
        link.connect();
        ASSERT_EQ(link.command({"SET", "k", "a value of some length"}).text, "OK");
        proxy.set(c.fault);
        try {
            if (c.waiting) {
                link.command({"GET", "k"});
            } else {
                link.send({"GET", "k"});
                received(link);
            }
            ADD_FAILURE() << "the reply was taken";
        } catch (const RedisLinkError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
        EXPECT_FALSE(link.connected());
        proxy.set(F::none);
        link.connect();
        EXPECT_EQ(link.command({"GET", "k"}).text, "a value of some length") << "usable again";
    }
    EXPECT_LT(peak_memory_kib() - peak_before, 64 * 1024) << "KiB more at the peak";
}
