// SPDX-License-Identifier: GPL-2.0-or-later
// The broker's contract, spoken by a raw client over loopback.

#include "broker_fixture.h"
#include "protocol/messages.h"
#include "protocol/field_text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using namespace quorvin::broker;
namespace protocol = quorvin::protocol;
namespace names = quorvin::protocol::message_name;

constexpr auto no_reply_wait = 400ms;

std::string field(const std::string& message, int index)
{
    return protocol::extract_field(message, protocol::field_separator, index);
}

// The reply to `message` from a keyed client as it came over the wire, still enciphered.
struct RawReply {
    std::unique_ptr<BrokerTestClient> client;
    std::optional<std::string> line;
};

RawReply raw_reply_to(const InProcessBroker& broker, const std::string& message)
{
    auto client = broker.keyed_client();
    client->send(message);
    auto line = client->raw_line(3s);
    return {std::move(client), std::move(line)};
}

struct RegisteredUser {
    std::unique_ptr<BrokerTestClient> client;
    std::string number;
};

RegisteredUser registered_user(const InProcessBroker& broker, const std::string& source = "127.0.0.1")
{
    auto client = broker.keyed_client(source);
    client->send(protocol::message({names::user_connect, "1.11", "MAC", ""}));
    const auto reply = client->reply();
    if (!reply || field(*reply, 2) != protocol::reply_word::ok)
        throw std::runtime_error("the broker did not register the user side");
    return {std::move(client), field(*reply, 3)};
}

std::string repeater_set(const std::string& number, const std::string& repeater)
{
    return protocol::message({names::admin_repeater_set, number, repeater, "", "00:11:22:33:44:55"});
}

std::optional<std::string> reannounce(BrokerTestClient& client, const std::string& number)
{
    client.send(protocol::message({names::user_repeater_request, number}));
    return client.reply();
}

} // namespace

TEST(BrokerContract, UserSidesGetDistinctNineDigitNumbersInRange)
{
    InProcessBroker broker;
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        const auto user = registered_user(broker);
        ASSERT_EQ(user.number.size(), 9u);
        const long value = std::stol(user.number);
        EXPECT_GE(value, 100000000);
        EXPECT_LE(value, 999999998);
        EXPECT_TRUE(seen.insert(user.number).second);
    }
}

TEST(BrokerContract, RepliesEndInCrLfAndCarryNoSendTime)
{
    InProcessBroker broker;
    const auto [client, line] = raw_reply_to(broker, "INSTANT_USER_CONNECT_REQ;1.11;MAC;");
    ASSERT_TRUE(line);
    const std::string plain = crypt_text("D", *line, client->key(), development_tool_keys().cipher);
    EXPECT_EQ(plain.rfind("INSTANT_USER_CONNECT_REQ;OK;", 0), 0u) << plain;
    EXPECT_EQ(plain.find('\xA4'), std::string::npos);
}

TEST(BrokerContract, AdminSidesGetTheConfiguredRepeatersInTurn)
{
    InProcessBroker broker;
    auto admin = broker.keyed_client();
    std::vector<std::string> hosts;
    for (int i = 0; i < 3; ++i) {
        admin->send("INSTANT_ADMIN_CONNECT_REQ;1.11;;00:11:22:33:44:55");
        const auto reply = admin->reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(field(*reply, 2), "OK");
        hosts.push_back(field(*reply, 3));
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"repeater-a.example", "repeater-b.example", "repeater-a.example"}));
}

TEST(BrokerContract, VersionsBelowTheMinimumAreRefusedOnBothSides)
{
    struct Case {
        std::string version;
        bool accepted;
    };
    const Case cases[] = {{"1.11", true}, {"1.12", true},  {"2.0", true}, {"1.10", false},
                          {"1.9", false}, {"0.99", false}, {"", false},   {"x.y", false}};
    InProcessBroker broker;
    auto client = broker.keyed_client();
    for (const auto& c : cases) {
        for (const std::string name : {"INSTANT_USER_CONNECT_REQ", "INSTANT_ADMIN_CONNECT_REQ"}) {
            client->send(name + ";" + c.version + ";MAC;");
            const auto reply = client->reply();
            ASSERT_TRUE(reply) << c.version;
            EXPECT_EQ(field(*reply, 1), name);
            EXPECT_EQ(field(*reply, 2), c.accepted ? "OK" : "NOT_GOOD_VERSION") << name << " " << c.version;
        }
    }
}

TEST(BrokerContract, RepeaterSetReachesTheConnectedUser)
{
    InProcessBroker broker;
    auto user = registered_user(broker);
    auto admin = broker.keyed_client();
    admin->send(repeater_set(user.number, "repeater.example"));
    EXPECT_EQ(user.client->reply(), "INSTANT_USER_REPEATER_REQ;repeater.example;" + user.number);
    EXPECT_EQ(admin->reply(no_reply_wait), std::nullopt);
}

// The user side passes the host to its helper as an argument, where a leading "-" reads as an option.
TEST(BrokerContract, RepeaterSetWithAHostThatReadsAsAnOptionIsNotRelayed)
{
    InProcessBroker broker;
    auto user = registered_user(broker);
    auto admin = broker.keyed_client();
    admin->send(repeater_set(user.number, "-oProxyCommand"));
    EXPECT_EQ(user.client->reply(no_reply_wait), std::nullopt);
    EXPECT_EQ(field(reannounce(*user.client, user.number).value_or("?"), 2), "") << "nor kept for later";
}

TEST(BrokerContract, ReannouncementWithNothingPendingGetsAnEmptyRepeater)
{
    InProcessBroker broker;
    auto user = registered_user(broker);
    const auto reply = reannounce(*user.client, user.number);
    ASSERT_TRUE(reply);
    EXPECT_EQ(field(*reply, 1), "INSTANT_USER_REPEATER_REQ");
    EXPECT_EQ(field(*reply, 2), "");
}

TEST(BrokerContract, RelayForAGoneUserIsHandedOverOnReannouncementOnce)
{
    InProcessBroker broker;
    auto user = registered_user(broker);
    user.client->close_abruptly();
    ASSERT_TRUE(broker.metrics_show("quorvin_broker_reserved_numbers 1"));
    auto admin = broker.keyed_client();
    admin->send(repeater_set(user.number, "10.0.0.7"));
    ASSERT_TRUE(broker.metrics_show("quorvin_broker_repeater_sets_total{outcome=\"reserved\"} 1"));

    auto back = broker.keyed_client();
    EXPECT_EQ(reannounce(*back, user.number), "INSTANT_USER_REPEATER_REQ;10.0.0.7;" + user.number);
    EXPECT_EQ(field(reannounce(*back, user.number).value_or("?"), 2), "");
}

TEST(BrokerContract, ReannouncementTakesTheNumberOverOnlyFromTheRegisteringAddress)
{
    InProcessBroker broker;
    auto user = registered_user(broker, "127.0.0.1");
    auto stranger = broker.keyed_client("127.0.0.2");
    EXPECT_EQ(field(reannounce(*stranger, user.number).value_or("?"), 2), "");

    auto admin = broker.keyed_client("127.0.0.3");
    admin->send(repeater_set(user.number, "first.example"));
    EXPECT_EQ(field(user.client->reply().value_or(""), 2), "first.example");
    EXPECT_EQ(stranger->reply(no_reply_wait), std::nullopt);

    // The same address from a new connection (the user side's link was renewed) takes the number.
    auto renewed = broker.keyed_client("127.0.0.1");
    EXPECT_EQ(field(reannounce(*renewed, user.number).value_or("?"), 2), "");
    admin->send(repeater_set(user.number, "second.example"));
    EXPECT_EQ(field(renewed->reply().value_or(""), 2), "second.example");
    EXPECT_EQ(user.client->reply(no_reply_wait), std::nullopt);
}

TEST(BrokerContract, AnUnknownNumberAnnouncedByAConnectionWithoutOneIsTakenBack)
{
    // After a restart the broker knows no numbers, while its user sides keep announcing theirs.
    InProcessBroker broker;
    const std::string number = "123456789";
    auto user = broker.keyed_client("127.0.0.1");
    EXPECT_EQ(reannounce(*user, number), "INSTANT_USER_REPEATER_REQ;;" + number);
    auto admin = broker.keyed_client("127.0.0.3");
    admin->send(repeater_set(number, "after.example"));
    EXPECT_EQ(field(user->reply().value_or(""), 2), "after.example");

    auto stranger = broker.keyed_client("127.0.0.2");
    EXPECT_EQ(field(reannounce(*stranger, number).value_or("?"), 2), "") << "held now, so not the stranger's";

    auto registered = registered_user(broker, "127.0.0.4");
    reannounce(*registered.client, "234567890");
    admin->send(repeater_set("234567890", "nobody.example"));
    EXPECT_EQ(registered.client->reply(no_reply_wait), std::nullopt) << "one number a connection";
}

TEST(BrokerContract, ReservedNumberIsNotHandedToAnotherAddress)
{
    InProcessBroker broker;
    auto user = registered_user(broker, "127.0.0.1");
    user.client.reset();
    ASSERT_TRUE(broker.metrics_show("quorvin_broker_reserved_numbers 1"));
    auto admin = broker.keyed_client("127.0.0.3");
    admin->send(repeater_set(user.number, "kept.example"));
    ASSERT_TRUE(broker.metrics_show("quorvin_broker_repeater_sets_total{outcome=\"reserved\"} 1"));

    auto stranger = broker.keyed_client("127.0.0.2");
    EXPECT_EQ(field(reannounce(*stranger, user.number).value_or("?"), 2), "");
    auto owner = broker.keyed_client("127.0.0.1");
    EXPECT_EQ(field(reannounce(*owner, user.number).value_or("?"), 2), "kept.example");
}

TEST(BrokerContract, WithdrawnNumberNoLongerReceivesRelays)
{
    InProcessBroker broker;
    auto user = registered_user(broker);
    ASSERT_TRUE(broker.metrics_show("quorvin_broker_numbers_waiting 1"));
    user.client->send("INSTANT_ID_DEL;" + user.number);
    ASSERT_TRUE(broker.metrics_show("quorvin_broker_numbers_waiting 0"));
    auto admin = broker.keyed_client();
    admin->send(repeater_set(user.number, "late.example"));
    ASSERT_TRUE(broker.metrics_show("quorvin_broker_repeater_sets_total{outcome=\"unknown_number\"} 1"));
    EXPECT_EQ(user.client->reply(no_reply_wait), std::nullopt);
    EXPECT_EQ(field(reannounce(*user.client, user.number).value_or("?"), 2), "");
}

TEST(BrokerContract, WithdrawalFromAnotherAddressIsIgnored)
{
    InProcessBroker broker;
    auto user = registered_user(broker, "127.0.0.1");
    auto other = broker.keyed_client("127.0.0.2");
    other->send("INSTANT_ID_DEL;" + user.number);
    other->send(repeater_set(user.number, "still.example"));
    EXPECT_EQ(field(user.client->reply().value_or(""), 2), "still.example");
}

TEST(BrokerContract, NewNumberRequestReplacesTheHeldNumber)
{
    InProcessBroker broker;
    auto user = registered_user(broker);
    user.client->send("INSTANT_USER_CONNECT_REQ;1.11;MAC;");
    const std::string second = field(user.client->reply().value_or(""), 3);
    ASSERT_EQ(second.size(), 9u);
    EXPECT_NE(second, user.number);
    auto admin = broker.keyed_client();
    admin->send(repeater_set(user.number, "old.example"));
    admin->send(repeater_set(second, "new.example"));
    EXPECT_EQ(field(user.client->reply().value_or(""), 2), "new.example");
    EXPECT_EQ(user.client->reply(no_reply_wait), std::nullopt);
}

TEST(BrokerContract, RepliesUseTheSessionKeyNotTheDefaultKey)
{
    InProcessBroker broker;
    const auto [client, line] = raw_reply_to(broker, "INSTANT_ADMIN_CONNECT_REQ;1.11;;MAC");
    ASSERT_TRUE(line);
    const auto keys = development_tool_keys();
    EXPECT_EQ(crypt_text("D", *line, keys.default_key, keys.cipher), "");
    EXPECT_NE(crypt_text("D", *line, client->key(), keys.cipher), "");
}

TEST(BrokerInput, BadLinesGetNoReplyAndTheConnectionGoesOn)
{
    const auto keys = development_tool_keys();
    struct Case {
        const char* what;
        std::function<std::string(const std::string& key)> line;
    };
    const std::vector<Case> cases = {
        {"wrong key",
         [&](const std::string&) {
             return tool_wire_line("INSTANT_USER_CONNECT_REQ;1.11;MAC;", "some-other-key", keys.cipher);
         }},
        {"not a list", [](const std::string&) { return std::string("hello broker\r\n"); }},
        {"binary", [](const std::string&) { return std::string("\x01\xff\x00\xa4;#\r\n", 8); }},
        {"number overflow", [](const std::string&) { return std::string(",99999999999,12\r\n"); }},
        {"empty", [](const std::string&) { return std::string("\r\n"); }},
        {"no send time",
         [&](const std::string& key) {
             return crypt_text("E", "INSTANT_USER_CONNECT_REQ;1.11;MAC;", key, keys.cipher) + "\r\n";
         }},
        {"unknown message", [&](const std::string& key) { return tool_wire_line("HELLO;1", key, keys.cipher); }},
        {"second session key",
         [&](const std::string& key) {
             return tool_wire_line(session_key_message("x", keys.public_key_pem), key, keys.cipher);
         }},
        {"malformed number",
         [&](const std::string& key) { return tool_wire_line(repeater_set("12345", "r.example"), key, keys.cipher); }},
        {"host with blanks",
         [&](const std::string& key) {
             return tool_wire_line(repeater_set("123456789", "r.example; rm -rf"), key, keys.cipher);
         }},
    };
    InProcessBroker broker;
    for (const auto& c : cases) {
        auto client = broker.keyed_client();
        client->send_raw(c.line(client->key()));
        EXPECT_EQ(client->raw_line(no_reply_wait), std::nullopt) << c.what;
        client->send("INSTANT_USER_CONNECT_REQ;1.11;MAC;");
        EXPECT_EQ(field(client->reply().value_or(""), 2), "OK") << c.what;
    }
}

TEST(BrokerInput, FirstLineMustBeADecryptableSessionKey)
{
    const auto keys = development_tool_keys();
    InProcessBroker broker;
    const std::string bad_first_lines[] = {
        tool_wire_line("INSTANT_USER_CONNECT_REQ;1.11;MAC;", keys.default_key, keys.cipher),
        tool_wire_line("SESSION_KEY;bm90IGFuIFJTQSBibG9jaw==", keys.default_key, keys.cipher),
        tool_wire_line("SESSION_KEY;%%%", keys.default_key, keys.cipher),
    };
    for (const auto& line : bad_first_lines) {
        auto client = broker.raw_client();
        client->send_raw(line);
        EXPECT_EQ(client->raw_line(no_reply_wait), std::nullopt);
        client->exchange_session_key();
        client->send("INSTANT_USER_CONNECT_REQ;1.11;MAC;");
        EXPECT_EQ(field(client->reply().value_or(""), 2), "OK");
    }
}

TEST(BrokerInput, TooManyBadLinesCloseTheConnection)
{
    InProcessBroker broker;
    auto client = broker.keyed_client();
    for (int i = 0; i < 5; ++i)
        client->send_raw("garbage\r\n");
    EXPECT_TRUE(client->closed_by_peer());
    EXPECT_NO_THROW(registered_user(broker));
}

TEST(BrokerInput, OverlongLineClosesOnlyThatConnection)
{
    InProcessBroker broker;
    auto bystander = registered_user(broker);
    for (const bool with_line_end : {false, true}) {
        auto client = broker.keyed_client();
        std::string line(64 * 1024 + 1, '1');
        line.front() = ',';
        if (with_line_end)
            line += "\r\n";
        client->send_raw(line);
        EXPECT_TRUE(client->closed_by_peer()) << with_line_end;
    }
    EXPECT_EQ(field(reannounce(*bystander.client, bystander.number).value_or(""), 1), "INSTANT_USER_REPEATER_REQ");
}

TEST(BrokerInput, LineSplitAcrossWritesAndTwoLinesInOneWrite)
{
    const auto keys = development_tool_keys();
    InProcessBroker broker;
    auto client = broker.keyed_client();
    const std::string line = tool_wire_line("INSTANT_ADMIN_CONNECT_REQ;1.11;;MAC", client->key(), keys.cipher);
    client->send_raw(line.substr(0, 10));
    std::this_thread::sleep_for(100ms);
    client->send_raw(line.substr(10) + line);
    EXPECT_EQ(field(client->reply().value_or(""), 2), "OK");
    EXPECT_EQ(field(client->reply().value_or(""), 2), "OK");
}

TEST(BrokerInput, SessionKeyAndRequestInOneWriteAreBothServed)
{
    const auto keys = development_tool_keys();
    InProcessBroker broker;
    auto client = broker.raw_client();
    const std::string session_key = "0123456789abcdefghijABCDEFGHIJ01";
    client->send_raw(
        tool_wire_line(session_key_message(session_key, keys.public_key_pem), keys.default_key, keys.cipher) +
        tool_wire_line("INSTANT_USER_CONNECT_REQ;1.11;MAC;", session_key, keys.cipher));
    client->use_key(session_key);
    EXPECT_EQ(field(client->reply().value_or(""), 2), "OK");
}

TEST(BrokerInput, AbruptCloseMidLineLeavesTheBrokerServing)
{
    InProcessBroker broker;
    for (int i = 0; i < 3; ++i) {
        auto client = broker.keyed_client();
        client->send_raw(",12,34,5");
        client->close_abruptly();
    }
    auto silent = broker.raw_client();
    silent->close_abruptly();
    EXPECT_NO_THROW(registered_user(broker));
}

TEST(BrokerLimits, GuessingUnknownNumbersBlocksRepeaterSetsFromThatAddress)
{
    InProcessBroker broker; // unknown_repeater_sets_per_minute = 3
    auto user = registered_user(broker, "127.0.0.1");
    auto guesser = broker.keyed_client("127.0.0.2");
    for (const char* guess : {"100000001", "100000002", "100000003"})
        if (guess != user.number)
            guesser->send(repeater_set(guess, "evil.example"));
    guesser->send(repeater_set(user.number, "evil.example"));
    EXPECT_EQ(user.client->reply(no_reply_wait), std::nullopt);

    auto honest = broker.keyed_client("127.0.0.3");
    honest->send(repeater_set(user.number, "good.example"));
    EXPECT_EQ(field(user.client->reply().value_or(""), 2), "good.example");
}

TEST(BrokerLimits, ConnectionsBeyondTheLimitsAreClosedAtOnce)
{
    struct Case {
        const char* what;
        std::size_t all;
        std::size_t per_address;
        std::vector<std::string> sources; // the last one is refused
        std::string other_source;         // still admitted
    };
    const Case cases[] = {
        {"per address", 10, 2, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, "127.0.0.2"},
        {"in all", 2, 10, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, ""},
    };
    for (const auto& c : cases) {
        auto config = small_test_config();
        config.limits.max_connections = c.all;
        config.limits.max_connections_per_address = c.per_address;
        InProcessBroker broker(config);
        std::vector<std::unique_ptr<BrokerTestClient>> admitted;
        for (size_t i = 0; i + 1 < c.sources.size(); ++i)
            admitted.push_back(broker.keyed_client(c.sources[i]));
        for (auto& a : admitted) { // the broker has seen them all before the next connect
            a->send("INSTANT_ADMIN_CONNECT_REQ;1.11;;MAC");
            ASSERT_TRUE(a->reply()) << c.what;
        }
        auto refused = broker.raw_client(c.sources.back());
        EXPECT_TRUE(refused->closed_by_peer()) << c.what;
        if (!c.other_source.empty())
            EXPECT_NO_THROW(registered_user(broker, c.other_source)) << c.what;
        admitted.clear();
        std::this_thread::sleep_for(200ms);
        EXPECT_NO_THROW(registered_user(broker, c.sources.back())) << c.what << ": freed after close";
    }
}

TEST(BrokerLimits, SilentAndIdleConnectionsAreClosed)
{
    auto config = small_test_config();
    config.limits.session_key_timeout = std::chrono::seconds(1);
    config.limits.idle_timeout = std::chrono::seconds(2);
    InProcessBroker broker(config);
    auto silent = broker.raw_client();
    auto idle = broker.keyed_client();
    auto talking = broker.keyed_client();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent->closed_by_peer(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(500ms);
        talking->send("INSTANT_ADMIN_CONNECT_REQ;1.11;;MAC");
        ASSERT_TRUE(talking->reply());
    }
    EXPECT_TRUE(idle->closed_by_peer(3s));
    EXPECT_FALSE(talking->closed_by_peer(200ms));
}
