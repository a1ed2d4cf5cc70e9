// SPDX-License-Identifier: GPL-2.0-or-later
// quorvin-web as a program: what its configuration refuses, and scripted sessions through the real
// broker and repeater against its exact metrics, with the number kept out of its log.

#include "broker_fixture.h"
#include "web_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using namespace std::chrono_literals;
using namespace web_rig;
using harness::Process;

// The exit status expected from --check-config for every case except "good".
constexpr int config_error = 78;

// One run of the configuration check: settings laid over good defaults, and a piece of the output
// that must appear when they are refused.
struct RefusalCase {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string message;
};

// Each case spoils one thing in a configuration that otherwise passes, which the first case
// proves. Without it, a fault in the common setup could pass for the refusal being tested.
TEST(WebConfig, RefusalsNameTheSetting)
{
    const std::string folder = harness::temporary_folder("web-config");
    make_tls_pair(folder);
    std::filesystem::create_directories(folder + "/page");
    std::filesystem::create_directories(folder + "/empty");
    std::ofstream(folder + "/page/index.html") << "<!doctype html>\n";
    // The file exists and can be read but holds no key, so the check gets past opening it to the
    // complaint about its content.
    std::ofstream(folder + "/not-a-key.pem") << "-----BEGIN NOTHING-----\n";
    // A second valid pair. Its key is sound by itself, so only the comparison with the first
    // certificate can refuse it.
    const std::string other = folder + "/other";
    std::filesystem::create_directories(other);
    make_tls_pair(other);
    const std::vector<RefusalCase> cases = {
        {"good", {}, "the settings are good"},
        {"unknown key", {{"brokr_host", "127.0.0.1"}}, "did you mean broker_host"},
        {"no certificate", {{"certificate_file", "<none>"}}, "certificate_file is required"},
        {"certificate missing", {{"certificate_file", folder + "/missing.pem"}}, "cannot read [web] certificate_file"},
        {"key of another certificate", {{"key_file", other + "/key.pem"}}, "key values mismatch"},
        {"not a broker key", {{"broker_public_key_file", folder + "/not-a-key.pem"}}, "holds no public key"},
        {"no broker", {{"broker_host", "<none>"}}, "broker_host is required"},
        {"broker host with a space", {{"broker_host", "a b"}}, "is not a host name or address"},
        {"cipher step order", {{"cipher_step_order", "112"}}, "cipher values"},
        {"port out of range", {{"broker_port", "70000"}}, "broker_port must lie between 1 and 65535"},
        {"listen not an address", {{"listen", "somewhere"}}, "listen"},
        {"limit not a number", {{"join_wait_seconds", "soon"}}, "join_wait_seconds must be a whole number"},
        {"per address above all",
         {{"max_sessions", "2"}, {"max_sessions_per_address", "3"}},
         "max_sessions_per_address must not exceed max_sessions"},
        {"proxy not an address", {{"trusted_proxies", "127.0.0.1, proxy.example"}}, "not an IP address"},
        {"page without index", {{"page_folder", folder + "/empty"}}, "holds no index.html"},
        {"log level", {{"log_level", "loud"}}, "log_level must be warning, info or debug"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        WebSetup setup{.broker_port = 5555, .repeater_viewer_port = 5901, .settings = c.settings};
        // emplace leaves an existing entry alone, so the case that brings its own page_folder
        // keeps it.
        setup.settings.emplace("page_folder", folder + "/page");
        // The same file is written afresh for each case, and is closed before the program starts
        // to read it.
        std::ofstream(folder + "/web.ini") << web_config_text(folder, setup);
        Process check({harness::bin_path("quorvin-web"), "--config", folder + "/web.ini", "--check-config"}, {},
                      folder + "/check.log");
        const auto status = check.wait_exit(20s);
        // Leaves the test if the program did not end in time, since the status is dereferenced
        // below.
        ASSERT_TRUE(status.has_value());
        const std::string output = harness::read_text_file(folder + "/check.log");
        EXPECT_EQ(*status, std::string(c.name) == "good" ? 0 : config_error) << output;
        if (std::string(c.name) != "good")
            EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

quorvin::broker::BrokerConfig broker_config()
{
    auto config = small_test_config();
    config.repeaters = {"127.0.0.1"};
    config.limits.unknown_repeater_sets_per_minute = 100;
    return config;
}

// The user side's part as the broker and the repeater see it: its number, then, on the relay, the
// shared side's ID block and greeting at the repeater's server port.
struct UserSide {
    // Asks the broker for a number as a user's program would. It throws on failure because the
    // ASSERT macros return a void and cannot be used in a constructor.
    explicit UserSide(const InProcessBroker& broker) : client(broker.keyed_client())
    {
        client->send("INSTANT_USER_CONNECT_REQ;1.11;linux;");
        const auto reply = client->reply();
        std::smatch found;
        if (!reply || !std::regex_search(*reply, found, number_reply_form()))
            throw std::runtime_error("no number from the broker");
        number = found[1];
    }
    // Has to stay open as long as the number is used: the broker's relay requests are read from
    // this same connection.
    std::unique_ptr<BrokerTestClient> client;
    std::string number;
};

// Builds the name as the metrics text writes it: "quorvin_web_sessions_total", "outcome" and
// "joined" give quorvin_web_sessions_total{outcome="joined"}. WebProcess::metric compares it
// character by character.
std::string series(const std::string& name, const std::string& label, const std::string& value)
{
    return name + "{" + label + "=\"" + value + "\"}";
}

// The sessions run one after another against a single service, and the totals at the end are sums
// over all of them. A session added, removed or moved changes those numbers, and may meet the
// guessing limit earlier.
TEST(WebService, ScriptedSessionsGiveExactMetrics)
{
    InProcessBroker broker(broker_config());
    harness::RepeaterProcess repeater;
    // The short join wait keeps the unanswered session to about two seconds, well inside the ten
    // that word() waits. With one unanswered number allowed a minute, a single miss is enough to
    // reach the limit.
    WebProcess web({.broker_port = broker.port(),
                    .repeater_viewer_port = repeater.viewer_port(),
                    .settings = {{"join_wait_seconds", "2"}, {"unanswered_numbers_per_minute", "1"}}});
    ASSERT_NE(web.metrics_port(), 0) << web.log();

    // The page's files, with their safety headers.
    const std::string index = https_get(web.port(), "/");
    EXPECT_NE(index.find("200 OK"), std::string::npos);
    EXPECT_NE(index.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
    EXPECT_NE(https_get(web.port(), "/../etc/passwd").find("404"), std::string::npos);
    EXPECT_NE(https_get(web.port(), "/brand.json").find(R"({"texts":{},"pictures":[]})"), std::string::npos);

    {
        PageClient page(web.port());
        // Five digits where nine are needed, so the session is refused before any bridge exists
        // and adds nothing to the relayed bytes.
        page.send_text("connect 12345");
        EXPECT_EQ(page.word(), "refused bad-number");
        EXPECT_TRUE(page.closed());
    }
    // Another site's page cannot open a session.
    EXPECT_THROW(PageClient(web.port(), "https://elsewhere.example"), std::exception);

    // The one user serves both joined sessions and the refused one at the end.
    UserSide user(broker);
    {
        // The number is the user's: the session is answered and joined.
        PageClient page(web.port());
        page.send_text("connect " + user.number);
        EXPECT_EQ(page.word(), "bridge");
        // The greeting comes from the repeater through the bridge, and the page answers it with
        // its ID block. The test keeps this order in every bridged session.
        EXPECT_EQ(page.bytes(12), "RFB 000.000\n");
        page.send_bytes(harness::id_block(user.number));
        // The page's request makes the broker tell the user's side which repeater to go to and
        // under which number.
        const auto relay = user.client->reply();
        ASSERT_TRUE(relay.has_value());
        EXPECT_NE(relay->find("INSTANT_USER_REPEATER_REQ;127.0.0.1;" + user.number), std::string::npos);
        // From here the test plays the shared side itself: it sends the same ID block at the
        // repeater's server port, which pairs the two connections, and then its own greeting.
        const int shared = harness::connect_loopback(repeater.server_port());
        harness::send_all(shared, harness::id_block(user.number));
        harness::send_all(shared, "QVT 001.000\n");
        EXPECT_EQ(page.bytes(12), "QVT 001.000\n");
        // Different sizes and letters for the two directions, so that swapped or mixed streams
        // would show in the data and in the byte counts.
        page.send_bytes(std::string(1000, 'v'));
        EXPECT_EQ(harness::receive_exact(shared, 1000, 10s), std::string(1000, 'v'));
        harness::send_all(shared, std::string(500, 's'));
        EXPECT_EQ(page.bytes(500), std::string(500, 's'));
        ::close(shared); // the other side ends
        EXPECT_EQ(page.word(), "ended");
        EXPECT_TRUE(page.closed());
    }
    {
        // The helper closes the page of a joined session: the other side's connection ends, and
        // no guess is counted (the session below is still admitted).
        PageClient page(web.port());
        page.send_text("connect " + user.number);
        EXPECT_EQ(page.word(), "bridge");
        EXPECT_EQ(page.bytes(12), "RFB 000.000\n");
        page.send_bytes(harness::id_block(user.number));
        ASSERT_TRUE(user.client->reply().has_value());
        const int shared = harness::connect_loopback(repeater.server_port());
        harness::send_all(shared, harness::id_block(user.number));
        harness::send_all(shared, "QVT 001.000\n");
        EXPECT_EQ(page.bytes(12), "QVT 001.000\n");
        page.close();
        // Shows that the close travels from the page through the service and the repeater to the
        // shared side.
        EXPECT_TRUE(harness::closed_within(shared, 10s));
        ::close(shared);
    }
    {
        // A number nobody holds: nobody answers, and the address has spent its one guess.
        PageClient page(web.port());
        // The whole way up to the ID block succeeds, and only the other side is missing. The
        // session therefore still relays 250 bytes out and 12 back.
        page.send_text("connect 999999999");
        EXPECT_EQ(page.word(), "bridge");
        EXPECT_EQ(page.bytes(12), "RFB 000.000\n");
        page.send_bytes(harness::id_block("999999999"));
        EXPECT_EQ(page.word(), "nobody-answered");
    }
    {
        PageClient page(web.port());
        // This number is held and was answered twice, yet it is refused: the limit belongs to the
        // address that guessed, not to the number asked for.
        page.send_text("connect " + user.number);
        EXPECT_EQ(page.word(), "refused guessing-limit");
    }
    // Waits for the value because the service may count a session just after the page has seen it
    // end. A missing series never equals a number, so an expected 0 also proves that the series is
    // written; the message shows -1 for a missing one.
    const auto reads = [&](const std::string& name, long long value) {
        EXPECT_TRUE(harness::eventually([&] { return web.metric(name) == value; }, 10s))
            << name << " is " << web.metric(name).value_or(-1);
    };
    reads(series("quorvin_web_sessions_total", "outcome", "joined"), 2);
    reads(series("quorvin_web_sessions_total", "outcome", "nobody_answered"), 1);
    reads(series("quorvin_web_sessions_total", "outcome", "broker_failed"), 0);
    reads(series("quorvin_web_session_refusals_total", "cause", "bad-number"), 1);
    reads(series("quorvin_web_session_refusals_total", "cause", "guessing-limit"), 1);
    // The unanswered session reaches the limit once; the refusal that follows does not count as
    // reaching it again.
    reads("quorvin_web_guessing_limits_reached_total", 1);
    reads("quorvin_web_sessions_open", 0);
    // Three bridged sessions sent an ID block of 250 bytes each, and the first also sent 1000
    // bytes of data: 1750 in all.
    reads(series("quorvin_web_relayed_bytes_total", "direction", "to_repeater"), 250 + 1000 + 250 + 250);
    // By session: 12 + 12 + 500 for the first, with both greetings and the data, 12 + 12 for the
    // second, and 12 for the unanswered one, which saw only the repeater's greeting. That makes
    // 560.
    reads(series("quorvin_web_relayed_bytes_total", "direction", "to_page"), 12 + 12 + 500 + 12 + 12 + 12);
    // Three requests were made above, but the one answered with 404 does not count as a file
    // served.
    reads("quorvin_web_files_served_total", 2);
    // Checked last, when the log covers joined, unanswered and refused sessions alike.
    EXPECT_EQ(web.log().find(user.number), std::string::npos) << web.log();
    EXPECT_EQ(web.log().find("999999999"), std::string::npos) << web.log();
}

// The bridge is already open when the wrong block arrives, so the page is told "refused" after
// "bridge". The session is therefore counted by its outcome, page_broke_rule.
TEST(WebService, PageThatSendsAnotherNumbersBlockIsCutOff)
{
    InProcessBroker broker(broker_config());
    harness::RepeaterProcess repeater;
    WebProcess web({.broker_port = broker.port(), .repeater_viewer_port = repeater.viewer_port()});
    UserSide user(broker);
    PageClient page(web.port());
    page.send_text("connect " + user.number);
    EXPECT_EQ(page.word(), "bridge");
    EXPECT_EQ(page.bytes(12), "RFB 000.000\n");
    page.send_bytes(harness::id_block("123123123"));
    EXPECT_EQ(page.word(), "refused rule");
    EXPECT_TRUE(harness::eventually(
        [&] { return web.metric(series("quorvin_web_sessions_total", "outcome", "page_broke_rule")) == 1; }, 10s));
}

TEST(WebService, BrokerThatIsNotThereIsTold)
{
    // Relies on nothing listening on port 1 of loopback. The page then gets the refusal in place
    // of "bridge", although the number it sent is well formed.
    WebProcess web({.broker_port = 1, .repeater_viewer_port = 1});
    PageClient page(web.port());
    page.send_text("connect 123456789");
    EXPECT_EQ(page.word(), "refused broker");
}

} // namespace
