// SPDX-License-Identifier: GPL-2.0-or-later
#include "services.h"

#include "broker_fixture.h"
#include "private_network.h"
#include "protocol/messages.h"

#include <regex>
#include <stdexcept>

namespace e2e {

using namespace harness;
namespace protocol = quorvin::protocol;
namespace names = quorvin::protocol::message_name;

namespace {

// A connection as the tool opens it, from the tool's own address, its session key sent.
std::unique_ptr<BrokerTestClient> probe(const std::string& host, const ToolKeys& keys)
{
    auto client = std::make_unique<BrokerTestClient>(keys, tool_broker_port, host, host);
    client->exchange_session_key();
    return client;
}

} // namespace

Services::Services(const std::string& host, const std::string& folder, const Tuning& tuning)
    : host_(host), keys_(development_tool_keys())
{
    std::string config = read_text_file(std::string(QUORVIN_E2E_ETC_DIR) + "/broker.ini");
    config =
        std::regex_replace(config, std::regex("^listen = .*$", std::regex::multiline), "listen = " + host + ":5555");
    config = std::regex_replace(config, std::regex("^repeaters = .*$", std::regex::multiline), "repeaters = " + host);
    for (const auto& [name, value] : tuning.broker_limits) {
        // A limit the file already sets is replaced in its line. One it lacks goes directly below
        // the [limits] header, which must be there for that. The name becomes part of a pattern
        // and the value part of a replacement, so both must be plain text without regex signs or
        // `$`.
        const std::regex line("^" + name + " = .*$", std::regex::multiline);
        config = std::regex_search(config, line)
                     ? std::regex_replace(config, line, name + " = " + value)
                     : std::regex_replace(config, std::regex("^\\[limits\\]$", std::regex::multiline),
                                          "[limits]\n" + name + " = " + value);
    }
    write_text_file(folder + "/broker.ini", config);
    broker_ = std::make_unique<Process>(
        std::vector<std::string>{bin_path("quorvin-broker"), "--config", folder + "/broker.ini"},
        std::map<std::string, std::string>{}, folder + "/broker.log");
    std::vector<std::string> repeater{bin_path("quorvin-repeater"), "--listen-address", host};
    // The extra flags come after the listen address, each as an argument of its own, with no shell
    // between to split or expand them.
    repeater.insert(repeater.end(), tuning.repeater_flags.begin(), tuning.repeater_flags.end());
    repeater_ = std::make_unique<Process>(repeater, std::map<std::string, std::string>{}, folder + "/repeater.log");
    wait_until_listening();
}

Services::Services(const std::string& host, const ToolKeys& keys, std::unique_ptr<harness::Process> broker,
                   std::unique_ptr<harness::Process> repeater)
    : host_(host), keys_(keys), broker_(std::move(broker)), repeater_(std::move(repeater))
{
    wait_until_listening();
}

void Services::wait_until_listening() const
{
    const bool listening = eventually(
        [&] {
            return broker_log().find("listening") != std::string::npos &&
                   repeater_log().find("listening") != std::string::npos;
        },
        10s);
    if (!listening)
        throw std::runtime_error("broker or repeater did not start:\n" + broker_log() + repeater_log());
}

void Services::set_repeater(const std::string& number, const std::string& repeater) const
{
    // The first message gets no wait of its own. The connect behind it on the same connection
    // draws the answer, so a return without an exception means the broker got past the set.
    const auto admin = probe(host_, keys_);
    admin->send(
        protocol::message({names::admin_repeater_set, number, repeater.empty() ? host_ : repeater, "", "probe"}));
    admin->send(protocol::message({names::admin_connect, "1.11", "", "probe"}));
    if (!admin->reply(3s))
        throw std::runtime_error("the broker does not answer");
}

bool Services::knows_number(const std::string& number) const
{
    // An address from a block reserved for documentation, so finding it in the user's reply points
    // to the set made here and not to a working repeater.
    const std::string marker = "192.0.2.77";
    const auto admin = probe(host_, keys_);
    admin->send(protocol::message({names::admin_repeater_set, number, marker, "", "probe"}));
    // Lines of one connection are handled in order: the reply to this one means the set is done.
    admin->send(protocol::message({names::admin_connect, "1.11", "", "probe"}));
    // No answer at all throws, so a stopped broker is not taken for one that has forgotten the
    // number.
    if (!admin->reply(3s))
        throw std::runtime_error("the broker does not answer");
    const auto user = probe(host_, keys_);
    user->send(protocol::message({names::user_repeater_request, number}));
    // A timeout becomes an empty text, which holds no marker and so counts as an unknown number.
    return user->reply(3s).value_or("").find(marker) != std::string::npos;
}

std::string Services::number_left_behind() const
{
    const auto user = probe(host_, keys_);
    user->send(protocol::message({names::user_connect, "1.11", "", "probe", ""}));
    std::smatch match;
    const std::string reply = user->reply(3s).value_or("");
    if (!std::regex_search(reply, match, number_reply_form()))
        throw std::runtime_error("no number for the probe: " + reply);
    return match[1];
}

} // namespace e2e
