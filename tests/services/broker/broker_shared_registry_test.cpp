// SPDX-License-Identifier: GPL-2.0-or-later
// Several quorvin-broker processes sharing one real redis-server, and one process with several
// workers sharing its memory registry: spoken to by raw clients as the tool speaks.

#include "broker_program.h"
#include "redis_fault_proxy.h"
#include "redis_registry_rules.h"
#include "redis_server.h"
#include "protocol/field_text.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using quorvin::protocol::extract_field;

namespace {

constexpr auto no_reply_wait = 400ms;

std::string field(const std::string& message, int index) { return extract_field(message, ';', index); }

std::string repeater_set(const std::string& number, const std::string& repeater)
{
    return "INSTANT_ADMIN_REPEATER_SET;" + number + ";" + repeater + ";;00:11:22:33:44:55";
}

class Broker {
public:
    Broker(const std::string& name, const std::string& text)
        : process_({"--config", written_config(name, text)}), port_(process_.listening_port())
    {
    }

    std::unique_ptr<BrokerTestClient> client(const std::string& source = "127.0.0.1") const
    {
        auto c = std::make_unique<BrokerTestClient>(development_tool_keys(), port_, source);
        c->exchange_session_key();
        return c;
    }
    BrokerProcess& process() { return process_; }
    std::uint16_t port() const { return port_; }

private:
    BrokerProcess process_;
    std::uint16_t port_;
};

struct User {
    std::unique_ptr<BrokerTestClient> client;
    std::string number;
};

// A user side's number, asked for once: a request that finds the registry settling or away is
// held and answered when it accepts again.
std::optional<User> registered(const Broker& broker, const std::string& source = "127.0.0.1",
                               std::chrono::milliseconds patience = 10s)
{
    auto client = broker.client(source);
    client->send("INSTANT_USER_CONNECT_REQ;1.11;MAC;");
    const auto reply = client->reply(patience);
    if (reply && field(*reply, 2) == "OK")
        return User{std::move(client), field(*reply, 3)};
    return std::nullopt;
}

User user_of(const Broker& broker, const std::string& source = "127.0.0.1")
{
    auto user = registered(broker, source);
    if (!user)
        throw std::runtime_error("the broker gave no number");
    return std::move(*user);
}

// A broker reads one connection's lines in order: once the reply to a connect request is in,
// the connection's earlier lines have been acted on.
void wait_until_handled(BrokerTestClient& client)
{
    client.send("INSTANT_ADMIN_CONNECT_REQ;1.11;;00:11:22:33:44:55");
    if (!client.reply())
        throw std::runtime_error("the broker did not answer");
}

std::optional<std::string> reannounce(BrokerTestClient& client, const std::string& number)
{
    client.send("INSTANT_USER_REPEATER_REQ;" + number);
    return client.reply();
}

const std::string registry_secret = "a secret shared by the test's brokers";

// A redis-server and what the brokers sharing it are configured with; `through_proxy` puts a
// proxy that can spoil Redis's replies between them.
class SharedRegistry {
public:
    explicit SharedRegistry(bool through_proxy = false) : folder_(harness::temporary_folder("quorvin-shared-registry"))
    {
        std::ofstream(folder_ + "/secret") << registry_secret << "\n";
        std::filesystem::permissions(folder_ + "/secret",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        if (through_proxy)
            proxy = std::make_unique<RedisFaultProxy>(redis.port());
    }
    ~SharedRegistry() { std::filesystem::remove_all(folder_); }

    std::string config(const std::string& instance) const
    {
        const std::string url = proxy ? proxy->url() : redis.url();
        return config_text("127.0.0.1:0", "registry = " + url + "\nregistry_secret_file = " + folder_ +
                                              "/secret\ninstance = " + instance + "\n") +
               "[limits]\nunknown_repeater_sets_per_minute = 3\nservice_unknown_repeater_sets_per_minute = 5\n";
    }
    std::unique_ptr<Broker> broker(const std::string& instance) const
    {
        return std::make_unique<Broker>(instance, config(instance));
    }

    RedisServer redis;
    std::unique_ptr<RedisFaultProxy> proxy;

private:
    std::string folder_;
};

} // namespace

TEST(SharedRegistry, NumbersAreUniqueAcrossBrokersAndRelaysAndWithdrawalsReachEveryOne)
{
    SharedRegistry shared;
    auto a = shared.broker("a");
    auto b = shared.broker("b");
    std::set<std::string> numbers;
    std::vector<User> users;
    for (int i = 0; i < 20; ++i) {
        users.push_back(user_of(i % 2 == 0 ? *a : *b));
        EXPECT_TRUE(numbers.insert(users.back().number).second) << users.back().number;
    }

    auto admin = b->client("127.0.0.3");
    admin->send(repeater_set(users[0].number, "across.example"));
    EXPECT_EQ(users[0].client->reply(), "INSTANT_USER_REPEATER_REQ;across.example;" + users[0].number);

    users[2].client->send("INSTANT_ID_DEL;" + users[2].number);
    wait_until_handled(*users[2].client);
    admin->send(repeater_set(users[2].number, "withdrawn.example"));
    wait_until_handled(*admin);
    EXPECT_EQ(users[2].client->reply(no_reply_wait), std::nullopt);
    auto stranger = a->client("127.0.0.2");
    EXPECT_EQ(field(reannounce(*stranger, users[2].number).value_or("?"), 2), "") << "gone, not pending";
}

TEST(SharedRegistry, ARelayForAGoneUserIsPickedUpWhereItReconnects)
{
    SharedRegistry shared;
    auto a = shared.broker("a");
    auto b = shared.broker("b");
    auto c = shared.broker("c");
    auto user = user_of(*a);
    user.client->close_abruptly();
    std::this_thread::sleep_for(200ms);
    auto admin = b->client("127.0.0.3");
    admin->send(repeater_set(user.number, "waiting.example"));
    wait_until_handled(*admin);

    auto back = c->client("127.0.0.1");
    EXPECT_EQ(reannounce(*back, user.number), "INSTANT_USER_REPEATER_REQ;waiting.example;" + user.number);
    EXPECT_EQ(field(reannounce(*back, user.number).value_or("?"), 2), "") << "handed over once";
}

TEST(SharedRegistry, UsersOfAKilledBrokerReannounceOnAnother)
{
    SharedRegistry shared;
    auto a = shared.broker("a");
    auto b = shared.broker("b");
    auto user = user_of(*a);
    a->process().kill_now();

    auto admin = b->client("127.0.0.3");
    admin->send(repeater_set(user.number, "while-away.example"));
    wait_until_handled(*admin);
    auto back = b->client("127.0.0.1");
    EXPECT_EQ(reannounce(*back, user.number), "INSTANT_USER_REPEATER_REQ;while-away.example;" + user.number)
        << "the relay waited for the user, who takes the number over from its own address";
    admin->send(repeater_set(user.number, "next.example"));
    EXPECT_EQ(back->reply(), "INSTANT_USER_REPEATER_REQ;next.example;" + user.number);
}

TEST(SharedRegistry, GuessingLimitsHoldAcrossBrokers)
{
    SharedRegistry shared; // 3 unknown repeater sets per address, 5 for the service, a minute
    auto a = shared.broker("a");
    auto b = shared.broker("b");
    auto c = shared.broker("c");
    auto user = user_of(*a);
    const Broker* brokers[] = {a.get(), b.get(), c.get()};

    int guess = 0;
    auto next_guess = [&] {
        std::string g;
        do
            g = std::to_string(100000001 + guess++);
        while (g == user.number);
        return g;
    };
    auto guess_from = [&](const Broker& broker, const std::string& source) {
        auto guesser = broker.client(source);
        guesser->send(repeater_set(next_guess(), "evil.example"));
        wait_until_handled(*guesser);
    };
    for (const Broker* broker : brokers)
        guess_from(*broker, "127.0.0.2");
    a->client("127.0.0.2")->send(repeater_set(user.number, "evil.example"));
    EXPECT_EQ(user.client->reply(no_reply_wait), std::nullopt) << "the address has spent its guesses";
    b->client("127.0.0.3")->send(repeater_set(user.number, "honest.example"));
    EXPECT_EQ(field(user.client->reply().value_or(""), 2), "honest.example");

    // Two more misses from two other addresses spend the service's five.
    guess_from(*b, "127.0.0.4");
    guess_from(*c, "127.0.0.5");
    a->client("127.0.0.6")->send(repeater_set(user.number, "blocked.example"));
    EXPECT_EQ(user.client->reply(no_reply_wait), std::nullopt) << "the service has spent its guesses";
    bool logged = false;
    for (auto* broker : {a.get(), b.get(), c.get()})
        logged =
            logged || broker->process().output().find("service_unknown_repeater_sets_per_minute") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(SharedRegistry, RedisKilledAndRestartedUnderLoadCrashesNothingAndGivesNoNumberTwice)
{
    SharedRegistry shared;
    auto a = shared.broker("a");
    auto b = shared.broker("b");
    std::vector<User> held;
    for (int i = 0; i < 10; ++i)
        held.push_back(user_of(i % 2 == 0 ? *a : *b, "127.0.0." + std::to_string(10 + i)));

    std::mutex mutex;
    std::vector<std::string> handed_out;
    for (const auto& u : held)
        handed_out.push_back(u.number);
    std::atomic<bool> stop{false};
    std::thread load([&] {
        for (int i = 0; !stop; ++i) {
            const Broker& broker = i % 2 == 0 ? *a : *b;
            try {
                auto client = broker.client("127.0.1." + std::to_string(1 + i % 200));
                client->send("INSTANT_USER_CONNECT_REQ;1.11;MAC;");
                const auto reply = client->reply(300ms);
                if (reply && field(*reply, 2) == "OK") {
                    std::lock_guard lock(mutex);
                    handed_out.push_back(field(*reply, 3));
                }
            } catch (const std::exception&) {
            }
        }
    });

    std::this_thread::sleep_for(500ms);
    shared.redis.kill();
    std::this_thread::sleep_for(1500ms);
    auto asking = b->client("127.0.0.9");
    for (int i = 0; i < 3; ++i)
        asking->send("INSTANT_USER_CONNECT_REQ;1.11;MAC;");
    EXPECT_EQ(asking->reply(no_reply_wait), std::nullopt) << "refused while Redis is away";
    for (auto& u : held)
        EXPECT_FALSE(u.client->closed_by_peer(10ms)) << "connections stay";

    shared.redis.start(); // empty
    for (auto* broker : {a.get(), b.get()})
        EXPECT_TRUE(broker->process().wait_for(std::regex("reachable again"), 10s)) << broker->process().output();
    std::this_thread::sleep_for(4s); // the brokers register their numbers again, then new ones are handed out
    stop = true;
    load.join();

    auto admin = a->client("127.0.0.3");
    admin->send(repeater_set(held[1].number, "after.example"));
    EXPECT_EQ(field(held[1].client->reply().value_or(""), 2), "after.example") << "held numbers registered again";
    for (int i = 0; i < 10; ++i)
        handed_out.push_back(user_of(i % 2 == 0 ? *a : *b, "127.0.2." + std::to_string(i + 1)).number);
    const std::set<std::string> distinct(handed_out.begin(), handed_out.end());
    EXPECT_EQ(distinct.size(), handed_out.size()) << "a number was handed out twice";
    for (auto* broker : {a.get(), b.get()}) {
        EXPECT_TRUE(broker->process().running());
        const std::string& log = broker->process().output();
        std::size_t lines = 0;
        for (std::size_t at = log.find("unreachable"); at != std::string::npos; at = log.find("unreachable", at + 1))
            ++lines;
        EXPECT_LE(lines, 2u) << "not a line per request:\n" << log;
        for (const auto& n : handed_out)
            EXPECT_EQ(log.find(n), std::string::npos) << "a number in the log";
    }
}

TEST(SharedRegistry, ABrokerDoesNotStartWithoutItsRedis)
{
    SharedRegistry shared;
    const std::string config = shared.config("lonely");
    shared.redis.kill();
    BrokerProcess broker({"--config", written_config("no-redis", config)});
    const Finished done = broker.finish();
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_NE(done.output.find("cannot reach the registry"), std::string::npos) << done.output;
    EXPECT_NE(done.output.find(shared.redis.url()), std::string::npos) << done.output;
}

TEST(MemoryRegistryWorkers, RelaysCrossWorkersAndLimitsHoldForTheWholeProcess)
{
    Broker broker("workers", config_text("127.0.0.1:0", "workers = 4\n") +
                                 "[limits]\nmax_connections_per_address = 4\nunknown_repeater_sets_per_minute = 3\n");
    EXPECT_NE(broker.process().output().find("with 4 workers"), std::string::npos);
    std::vector<User> users;
    for (int i = 0; i < 16; ++i)
        users.push_back(user_of(broker, "127.0.3." + std::to_string(i + 1)));
    for (std::size_t i = 0; i < users.size(); ++i) {
        auto admin = broker.client("127.0.4." + std::to_string(i + 1));
        admin->send(repeater_set(users[i].number, "r" + std::to_string(i) + ".example"));
        EXPECT_EQ(field(users[i].client->reply().value_or(""), 2), "r" + std::to_string(i) + ".example");
    }

    std::vector<std::unique_ptr<BrokerTestClient>> same_address;
    for (int i = 0; i < 4; ++i) {
        same_address.push_back(broker.client("127.0.5.1"));
        wait_until_handled(*same_address.back());
    }
    BrokerTestClient refused(development_tool_keys(), broker.port(), "127.0.5.1");
    EXPECT_TRUE(refused.closed_by_peer()) << "max_connections_per_address counts every worker's connections";

    for (int i = 0; i < 3; ++i) {
        auto guesser = broker.client("127.0.5.2");
        guesser->send(repeater_set(std::to_string(100000001 + i), "evil.example"));
        wait_until_handled(*guesser);
    }
    broker.client("127.0.5.2")->send(repeater_set(users[0].number, "evil.example"));
    EXPECT_EQ(users[0].client->reply(no_reply_wait), std::nullopt) << "the guesses of an address count on every worker";
}

namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds since(SteadyClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t);
}

// A process's peak resident memory, in MiB.
long peak_memory_mib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6)) / 1024;
    return 0;
}

enum class Fault { killed, stopped, flushed, trickling, huge_text, huge_array };

struct FaultCase {
    const char* name;
    Fault fault;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

void begin_fault(SharedRegistry& shared, Fault fault)
{
    switch (fault) {
    case Fault::killed: shared.redis.kill(); break;
    case Fault::stopped: ::kill(shared.redis.pid(), SIGSTOP); break;
    case Fault::flushed: shared.redis.command({"FLUSHALL"}); break;
    case Fault::trickling: shared.proxy->set(RedisFaultProxy::Fault::trickle); break;
    case Fault::huge_text: shared.proxy->set(RedisFaultProxy::Fault::huge_bulk); break;
    case Fault::huge_array: shared.proxy->set(RedisFaultProxy::Fault::huge_array); break;
    }
}

void end_fault(SharedRegistry& shared, Fault fault)
{
    switch (fault) {
    case Fault::killed: shared.redis.start(); break; // empty
    case Fault::stopped: ::kill(shared.redis.pid(), SIGCONT); break;
    case Fault::flushed: break;
    default: shared.proxy->set(RedisFaultProxy::Fault::none); break;
    }
}

// The repeaters relayed to a user side, each with how often; read until `awaited` is among them.
struct Heard {
    std::map<std::string, int> relays;
    std::optional<SteadyClock::time_point> awaited_at;
};

void listen_for(User& user, const std::string& awaited, Heard& heard, std::chrono::milliseconds patience)
{
    const auto deadline = SteadyClock::now() + patience;
    while (SteadyClock::now() < deadline) {
        const auto reply = user.client->reply(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - SteadyClock::now(), SteadyClock::duration(1ms))));
        if (!reply)
            return;
        if (field(*reply, 1) == "INSTANT_USER_REPEATER_REQ" && field(*reply, 3) == user.number)
            ++heard.relays[field(*reply, 2)];
        if (heard.relays.count(awaited) != 0) {
            heard.awaited_at = SteadyClock::now();
            return;
        }
    }
}

class RegistryFault : public ::testing::TestWithParam<FaultCase> {};

} // namespace

// Users hold numbers on two brokers; during the fault new users ask for numbers and admin sides
// send repeaters to the held ones from the other broker. Every request is answered once the
// registry is back, no number is given twice, every relay arrives once, and a request that needs
// no registry is answered during the fault.
TEST_P(RegistryFault, HeldRequestsAreAnsweredAndNothingIsLostOrDoubled)
{
    const FaultCase& c = GetParam();
    SharedRegistry shared(true);
    auto a = shared.broker("a");
    auto b = shared.broker("b");
    Broker* brokers[] = {a.get(), b.get()};
    constexpr int held_users = 6;
    constexpr int new_users = 4;
    std::vector<User> held;
    std::vector<std::string> numbers;
    for (int i = 0; i < held_users; ++i) {
        held.push_back(user_of(*brokers[i % 2], "127.0.6." + std::to_string(i + 1)));
        numbers.push_back(held.back().number);
    }

    begin_fault(shared, c.fault);
    std::vector<std::unique_ptr<BrokerTestClient>> asking;
    for (int i = 0; i < new_users; ++i) {
        asking.push_back(brokers[i % 2]->client("127.0.7." + std::to_string(i + 1)));
        asking.back()->send("INSTANT_USER_CONNECT_REQ;1.11;MAC;");
    }
    std::vector<std::unique_ptr<BrokerTestClient>> admins;
    for (int i = 0; i < held_users; ++i) {
        admins.push_back(brokers[(i + 1) % 2]->client("127.0.8." + std::to_string(i + 1)));
        admins.back()->send(repeater_set(held[i].number, "during" + std::to_string(i) + ".example"));
    }
    if (c.fault != Fault::flushed)
        for (Broker* broker : brokers)
            ASSERT_TRUE(broker->process().wait_for(std::regex("unreachable"), 10s)) << broker->process().output();
    for (Broker* broker : brokers) {
        auto admin = broker->client("127.0.9.1");
        admin->send("INSTANT_ADMIN_CONNECT_REQ;1.11;;00:11:22:33:44:55");
        EXPECT_EQ(field(admin->reply(3s).value_or(""), 2), "OK") << "a request that needs no registry";
    }
    end_fault(shared, c.fault);
    const auto ended = SteadyClock::now();

    // Within seconds: a relay that only a holder's refresh of its numbers finds takes 20 s.
    const auto recovered_by = ended + 10s;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(recovered_by - SteadyClock::now());
    };
    int answered = 0;
    std::chrono::milliseconds recovered{0};
    for (auto& client : asking) {
        const auto reply = client->reply(std::max(left(), 1ms));
        if (reply && field(*reply, 2) == "OK") {
            ++answered;
            numbers.push_back(field(*reply, 3));
            recovered = std::max(recovered, since(ended));
        }
    }
    std::vector<Heard> heard(held_users);
    for (int i = 0; i < held_users; ++i) {
        listen_for(held[i], "during" + std::to_string(i) + ".example", heard[i], std::max(left(), 1ms));
        if (heard[i].awaited_at)
            recovered = std::max(recovered,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(*heard[i].awaited_at - ended));
    }
    std::chrono::milliseconds slowest_relay_after{0};
    for (int i = 0; i < held_users; ++i) {
        const auto sent = SteadyClock::now();
        admins[i]->send(repeater_set(held[i].number, "after" + std::to_string(i) + ".example"));
        listen_for(held[i], "after" + std::to_string(i) + ".example", heard[i], 10s);
        slowest_relay_after = std::max(slowest_relay_after, since(sent));
    }
    int lost = 0;
    int doubled = 0;
    for (int i = 0; i < held_users; ++i) {
        listen_for(held[i], "-", heard[i], no_reply_wait); // anything that comes late
        for (const char* when : {"during", "after"}) {
            const int times = heard[i].relays[when + std::to_string(i) + ".example"];
            lost += times == 0 ? 1 : 0;
            doubled += times > 1 ? 1 : 0;
        }
    }
    const std::set<std::string> distinct(numbers.begin(), numbers.end());
    const int given_twice = static_cast<int>(numbers.size() - distinct.size());
    long peak = 0;
    for (Broker* broker : brokers)
        peak = std::max(peak, peak_memory_mib(broker->process().pid()));

    std::cout << "fault table: " << c.name << ": registrations answered " << answered << "/" << new_users
              << ", numbers given twice " << given_twice << ", relays lost " << lost << ", delivered twice " << doubled
              << ", recovered in " << recovered.count() << " ms, a relay after it in " << slowest_relay_after.count()
              << " ms at most, broker peak memory " << peak << " MiB\n";
    EXPECT_EQ(answered, new_users);
    EXPECT_EQ(given_twice, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_LT(peak, 256) << "MiB: a reply that large was read";
    for (Broker* broker : brokers) {
        EXPECT_TRUE(broker->process().running());
        for (const auto& n : numbers)
            EXPECT_EQ(broker->process().output().find(n), std::string::npos) << "a number in the log";
    }
}

INSTANTIATE_TEST_SUITE_P(FaultTable, RegistryFault,
                         ::testing::Values(FaultCase{"killed", Fault::killed}, FaultCase{"stopped", Fault::stopped},
                                           FaultCase{"flushed", Fault::flushed},
                                           FaultCase{"trickling", Fault::trickling},
                                           FaultCase{"huge_text", Fault::huge_text},
                                           FaultCase{"huge_array", Fault::huge_array}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SharedRegistry, ARegistrationInTheSettleWindowIsAnsweredWhenItEnds)
{
    SharedRegistry shared;
    auto broker = shared.broker("a");
    ASSERT_NE(broker->process().output().find("holds no numbers yet"), std::string::npos) << "a fresh Redis settles";
    auto client = broker->client();
    client->send("INSTANT_USER_CONNECT_REQ;1.11;MAC;");
    const auto reply = client->reply(10s);
    EXPECT_EQ(field(reply.value_or(""), 2), "OK") << "asked once, answered once the window ends";
    EXPECT_EQ(client->reply(no_reply_wait), std::nullopt);
}

TEST(SharedRegistry, AReservedNumberReachesNoStrangerAfterRedisLostItsData)
{
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted empty" : "flushed");
        SharedRegistry shared;
        auto a = shared.broker("a");
        auto b = shared.broker("b");
        auto user = user_of(*a, "127.0.0.1");
        user.client->close_abruptly(); // its number stays reserved for its address
        ASSERT_TRUE(harness::eventually(
            [&] {
                return shared.redis.command({"ZCARD", "quorvin:reserved"}).integer == 1;
            },
            5s));
        if (restart) {
            shared.redis.kill();
            shared.redis.start();
        } else {
            shared.redis.command({"FLUSHALL"});
        }
        user_of(*b, "127.0.0.5"); // answered once the brokers have registered theirs again

        auto stranger = b->client("127.0.0.2");
        reannounce(*stranger, user.number);
        a->client("127.0.0.3")->send(repeater_set(user.number, "admin.example"));
        EXPECT_EQ(stranger->reply(no_reply_wait), std::nullopt) << "the admin side reached a stranger";
        auto back = b->client("127.0.0.1");
        EXPECT_EQ(reannounce(*back, user.number), "INSTANT_USER_REPEATER_REQ;admin.example;" + user.number)
            << "the relay waited for its user";
    }
}

TEST(SharedRegistry, AUserSideThatLosesItsNumberToAnOlderRegistrationIsGivenANewOne)
{
    SharedRegistry shared;
    auto broker = shared.broker("a");
    auto user = user_of(*broker);
    // Redis lost its data, and another broker had handed the number out before this one was back.
    const std::string key = quorvin::broker::RegistryKeys(registry_secret).number(std::stoul(user.number));
    for (const quorvin::broker::RedisCommand& command :
         {quorvin::broker::RedisCommand{"MULTI"},
          {"FLUSHALL"},
          {"HSET", key, "h", "other:0:00000000:1", "a", "elsewhere", "s", "1", "l", "99999999999999"},
          {"EXEC"}})
        shared.redis.command(command);

    const auto told = user.client->reply(10s);
    ASSERT_TRUE(told) << broker->process().output();
    EXPECT_EQ(field(*told, 1), "INSTANT_USER_CONNECT_REQ");
    EXPECT_EQ(field(*told, 2), "OK");
    EXPECT_NE(field(*told, 3), user.number);
    EXPECT_EQ(shared.redis.command({"HGET", key, "h"}).text, "other:0:00000000:1") << "the older one keeps it";
    EXPECT_NE(broker->process().output().find("lost its number to an older registration"), std::string::npos);
}
