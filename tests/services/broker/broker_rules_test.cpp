// SPDX-License-Identifier: GPL-2.0-or-later
// Pure rules of the broker: version order, host text, configuration file, number registry.

#include "broker_config.h"
#include "broker_core.h"
#include "memory_registry.h"
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorvin::broker;
using namespace std::chrono_literals;

TEST(BrokerRules, VersionOrder)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {{"1.11", "1.11", 0},   {"1.9", "1.11", -1},   {"1.11", "1.9", 1}, {"2", "1.11", 1},
                          {"1.11.0", "1.11", 0}, {"1.11.1", "1.11", 1}, {"", "1.11", -1},   {"1.x", "1.11", -1},
                          {"1..2", "1.1", -1},   {"01.11", "1.11", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(BrokerRules, NumberText)
{
    EXPECT_EQ(number_of_text("123456789"), 123456789u);
    for (const char* bad : {"12345678", "1234567890", "12345678x", " 23456789", "-23456789"})
        EXPECT_EQ(number_of_text(bad), std::nullopt) << bad;
}

TEST(BrokerRules, GeneratedConfigurationMatchesTheKits)
{
    const BrokerConfig config = load_broker_config(QUORVIN_BROKER_INI);
    EXPECT_EQ(config.listen_host, "127.0.0.1");
    EXPECT_EQ(config.listen_port, 5555);
    EXPECT_EQ(config.private_key_file, QUORVIN_TEST_PRIVATE_KEY);
    EXPECT_EQ(config.default_cipher_key, QUORVIN_TEST_CIPHER_KEY);
    EXPECT_EQ(config.cipher.step_order, QUORVIN_TEST_STEP_ORDER);
    EXPECT_EQ(config.cipher.shift, QUORVIN_TEST_SHIFT);
    EXPECT_EQ(config.repeaters, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(config.minimum_version, "1.11");
    EXPECT_GT(config.limits.idle_timeout, quorvin::protocol::reannounce_period);
    EXPECT_GT(config.limits.reserve_time, quorvin::protocol::reannounce_period);
}

const std::string good_config = "[broker]\nlisten = 0.0.0.0:5555\nprivate_key_file = k.pem\n"
                                "default_cipher_key = 417\ncipher_step_order = 231\ncipher_shift = 7\n"
                                "repeaters = a.example, b.example\nminimum_version = 1.11\n";

TEST(BrokerRules, ConfigurationErrorsNameTheKey)
{
    const std::string good = good_config;
    const BrokerConfig parsed = parse_broker_config(good, "/etc/quorvin");
    EXPECT_EQ(parsed.private_key_file, "/etc/quorvin/k.pem");
    EXPECT_EQ(parsed.repeaters, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(parse_broker_config(good + "[limits]\nidle_timeout_seconds = 902\n", "").limits.idle_timeout, 902s);
    const auto with_repeaters = [&](const std::string& list) {
        std::string text = good;
        return text.replace(text.find("a.example, b.example"), std::string("a.example, b.example").size(), list);
    };

    struct Case {
        std::string text;
        std::string message_part;
    };
    const Case cases[] = {
        {"[broker]\n", "listen"},
        {good + "[limits]\nidle_timeout_seconds = 600\n", "idle_timeout_seconds"},
        {good + "[limits]\nidle_timeout_seconds = 901\n", "idle_timeout_seconds"}, // re-announcements come 901 s apart
        {with_repeaters("a.example, -b.example"), "repeaters"},
        {with_repeaters("a.example, b example"), "repeaters"},
        {good + "[limits]\nreserve_seconds = 60\n", "reserve_seconds"},
        {good + "[limits]\nmax_connections = 0\n", "max_connections"},
        {good + "[limits]\nmax_line_bytes = lots\n", ""},
        {"[broker]\nlisten = 5555\n", "listen"},
        {"[broker]\nlisten = [::]:99999\n", "port"},
    };
    for (const auto& c : cases) {
        try {
            parse_broker_config(c.text, "");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

TEST(BrokerRules, TheHelpSaysTheBoundsTheCheckKeeps)
{
    const std::string help = quorvin::service::help_text(broker_help(), {});
    for (const std::string key : {"idle_timeout_seconds", "reserve_seconds"}) {
        SCOPED_TRACE(key);
        const std::size_t start = help.find("\n  " + key + " = ");
        ASSERT_NE(start, std::string::npos);
        // The setting's lines, up to the next setting, as one line.
        std::size_t end = start + 1;
        do
            end = help.find('\n', end) + 1;
        while (help.compare(end, 3, "   ") == 0);
        std::istringstream words(help.substr(start + 1, end - start - 1));
        std::string line;
        for (std::string word; words >> word;)
            line += word + " ";
        const std::size_t said = line.find("must exceed ");
        ASSERT_NE(said, std::string::npos) << line;
        const long bound = std::stol(line.substr(said + std::string("must exceed ").size()));
        const auto with = [&](long seconds) {
            return good_config + "[limits]\n" + key + " = " + std::to_string(seconds) + "\n";
        };
        EXPECT_THROW(parse_broker_config(with(bound), ""), std::runtime_error) << line;
        EXPECT_NO_THROW(parse_broker_config(with(bound + 1), "")) << line;
    }
}

TEST(NumberRegistry, ReservationLifecycle)
{
    NumberRegistry registry(10s, 100);
    const auto t0 = Clock::now();
    const Number n = registry.assign(1, "10.0.0.1");
    EXPECT_EQ(registry.holder(n), 1u);
    registry.release(n, t0);
    EXPECT_EQ(registry.holder(n), std::nullopt);
    EXPECT_TRUE(registry.reserved_for(n, "10.0.0.1"));
    EXPECT_EQ(registry.claim(n, 2, "10.0.0.9").claim, NumberRegistry::Claim::refused);
    EXPECT_EQ(registry.claim(n, 2, "10.0.0.1").claim, NumberRegistry::Claim::taken_over);
    EXPECT_EQ(registry.claim(n, 2, "10.0.0.1").claim, NumberRegistry::Claim::held_already);
    const auto moved = registry.claim(n, 3, "10.0.0.1");
    EXPECT_EQ(moved.previous_holder, 2u);

    registry.release(n, t0 + 1s);
    registry.expire(t0 + 10s);
    EXPECT_TRUE(registry.known(n));
    registry.expire(t0 + 11s);
    EXPECT_FALSE(registry.known(n));
    EXPECT_EQ(registry.reserved_count(), 0u);
}

TEST(NumberRegistry, OldestReservationsGiveWayBeyondTheCap)
{
    NumberRegistry registry(1h, 3);
    const auto t0 = Clock::now();
    std::vector<Number> numbers;
    for (int i = 0; i < 5; ++i) {
        numbers.push_back(registry.assign(static_cast<ConnectionId>(i + 1), "10.0.0.1"));
        registry.release(numbers.back(), t0 + std::chrono::seconds(i));
    }
    EXPECT_EQ(registry.reserved_count(), 3u);
    EXPECT_FALSE(registry.known(numbers[0]));
    EXPECT_FALSE(registry.known(numbers[1]));
    EXPECT_TRUE(registry.known(numbers[4]));
}

TEST(BrokerRules, RegistryAndWorkerSettings)
{
    const std::string base = "[broker]\nlisten = 0.0.0.0:5555\nprivate_key_file = k.pem\n"
                             "default_cipher_key = 417\ncipher_step_order = 231\ncipher_shift = 7\n"
                             "repeaters = a.example\nminimum_version = 1.11\n";
    const BrokerConfig plain = parse_broker_config(base, "/etc/quorvin");
    EXPECT_EQ(plain.registry.kind, RegistrySettings::Kind::memory);
    EXPECT_EQ(plain.workers, 1);

    const BrokerConfig shared = parse_broker_config(
        base + "registry = redis://[::1]:6380/2\nregistry_password_file = pw\nregistry_secret_file = /s/secret\n"
               "instance = eu-1.a\nworkers = 8\n",
        "/etc/quorvin");
    EXPECT_EQ(shared.registry.kind, RegistrySettings::Kind::redis);
    EXPECT_EQ(shared.registry.host, "::1");
    EXPECT_EQ(shared.registry.port, 6380);
    EXPECT_EQ(shared.registry.database, 2);
    EXPECT_EQ(shared.registry.password_file, "/etc/quorvin/pw");
    EXPECT_EQ(shared.registry.secret_file, "/s/secret");
    EXPECT_EQ(shared.registry.instance, "eu-1.a");
    EXPECT_EQ(shared.workers, 8);

    struct Case {
        std::string lines;
        std::string message_part;
    };
    const std::string secret = "registry_secret_file = s\n";
    const Case cases[] = {
        {"registry = redis://r.example:6379\n", "registry_secret_file"},
        {"registry = redis://user:pass@r.example:6379\n" + secret, "registry_password_file"},
        {"registry = redis://r.example\n" + secret, "redis://HOST:PORT"},
        {"registry = redis://r.example:6379/x\n" + secret, "database"},
        {"registry = http://r.example:6379\n" + secret, "memory or redis://"},
        {"registry = redis://r.example:6379\n" + secret + "instance = a:b\n", "instance"},
        {"workers = 0\n", "workers"},
        {"workers = 257\n", "workers"},
        {"[limits]\nservice_unknown_repeater_sets_per_minute = 0\n", "service_unknown_repeater_sets_per_minute"},
    };
    for (const auto& c : cases) {
        try {
            parse_broker_config(base + c.lines, "");
            ADD_FAILURE() << "accepted: " << c.lines;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.lines << ": " << e.what();
        }
    }
}
