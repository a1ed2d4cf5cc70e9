// SPDX-License-Identifier: GPL-2.0-or-later
// quorvin-web's decisions without sockets: the page's request, the session gate's limits, the
// bridge's rule, the client address behind a proxy, and the branding the page is given.

#include "page_files.h"
#include "protocol/id_block.h"
#include "web_core.h"

#include <gtest/gtest.h>

namespace {

using namespace quorvin::web;
using namespace std::chrono_literals;

TEST(WebCore, RequestTakesNineDigitsOnly)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"connect 123456789", "123456789"},   {"connect 12345678", std::nullopt},
        {"connect 1234567890", std::nullopt}, {"connect 123-456-789", std::nullopt},
        {"connect  123456789", std::nullopt}, {"123456789", std::nullopt},
        {"connect 12345678a", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& [message, number] : cases)
        EXPECT_EQ(number_of_request(message), number) << message;
}

TEST(WebCore, GateCountsSessionsAndUnansweredNumbers)
{
    WebLimits limits;
    limits.max_sessions = 3;
    limits.max_sessions_per_address = 2;
    limits.unanswered_numbers_per_minute = 2;
    limits.service_unanswered_numbers_per_minute = 3;
    SessionGate gate(limits);
    const auto t0 = Clock::now();
    EXPECT_EQ(gate.admit("a", t0), Refusal::none);
    EXPECT_EQ(gate.admit("a", t0), Refusal::none);
    EXPECT_EQ(gate.admit("a", t0), Refusal::busy_address);
    EXPECT_EQ(gate.admit("b", t0), Refusal::none);
    EXPECT_EQ(gate.admit("c", t0), Refusal::busy);
    EXPECT_EQ(gate.open_sessions(), 3u);

    // An answered session costs no guess; two unanswered ones spend a's minute.
    gate.ended("a", true, t0);
    EXPECT_FALSE(gate.address_limit_reached());
    gate.ended("a", false, t0);
    EXPECT_FALSE(gate.address_limit_reached());
    EXPECT_EQ(gate.admit("a", t0), Refusal::none);
    gate.ended("a", false, t0);
    EXPECT_TRUE(gate.address_limit_reached());
    EXPECT_EQ(gate.admit("a", t0), Refusal::guessing_limit);
    // b's one unanswered number spends the service's three.
    gate.ended("b", false, t0);
    EXPECT_TRUE(gate.service_limit_reached());
    EXPECT_EQ(gate.admit("c", t0), Refusal::service_guessing_limit);
    // A minute later both budgets are new.
    EXPECT_EQ(gate.admit("a", t0 + 61s), Refusal::none);
    EXPECT_EQ(gate.admit("c", t0 + 61s), Refusal::none);
}

TEST(WebCore, BridgeLetsOnlyTheSessionsIdBlockThrough)
{
    const std::string block = quorvin::protocol::id_block("123456789");
    {
        BridgeWatch watch("123456789");
        EXPECT_TRUE(watch.from_page(block.substr(0, 7)));
        EXPECT_TRUE(watch.from_page(block.substr(7) + "hello after the block"));
        EXPECT_TRUE(watch.from_page("anything later"));
    }
    {
        BridgeWatch watch("123456789");
        EXPECT_FALSE(watch.from_page(quorvin::protocol::id_block("123456780").substr(0, 20)));
    }
    {
        // Answered with the first byte after the repeater's 12-byte greeting, however it is cut.
        BridgeWatch watch("123456789");
        EXPECT_FALSE(watch.from_repeater("RFB 000"));
        EXPECT_FALSE(watch.from_repeater(".000\n"));
        EXPECT_FALSE(watch.answered());
        EXPECT_TRUE(watch.from_repeater("Q"));
        EXPECT_TRUE(watch.answered());
        EXPECT_FALSE(watch.from_repeater("VT"));
    }
    {
        BridgeWatch watch("123456789");
        EXPECT_TRUE(watch.from_repeater("RFB 000.000\nQVT 001.000\n"));
    }
}

TEST(WebCore, ClientBehindATrustedProxyIsTheAddressTheProxyAdded)
{
    WebConfig config;
    config.trusted_proxies = {"10.1.1.1"};
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"10.1.1.1", "203.0.113.5", "203.0.113.5"},
        {"10.1.1.1", "198.51.100.7, 203.0.113.5", "203.0.113.5"},
        {"10.1.1.1", "", "10.1.1.1"},
        {"10.1.1.1", "a client's own words", "10.1.1.1"},
        {"10.1.1.1", "2001:db8::1", "2001:db8::1"},
        {"192.0.2.9", "203.0.113.5", "192.0.2.9"}, // not a proxy of ours: its header is its own word
    };
    for (const auto& [peer, header, client] : cases)
        EXPECT_EQ(client_address(peer, header, config), client) << peer << " / " << header;
}

TEST(WebCore, BrandIniBecomesThePagesTexts)
{
    EXPECT_EQ(brand_json(""), "{}");
    EXPECT_EQ(brand_json("[BRAND]\nwindow_caption=Help \"Desk\"\ntitle=Support\nunknown=x\n"),
              R"({"window_caption":"Help \"Desk\"","title":"Support"})");
}

} // namespace
