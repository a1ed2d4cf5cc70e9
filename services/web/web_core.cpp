// SPDX-License-Identifier: GPL-2.0-or-later
#include "web_core.h"

#include "protocol/broker_messages.h"
#include "protocol/wire.h"
#include "protocol/field_rules.h"
#include "protocol/id_block.h"
#include "protocol/messages.h"

#include <algorithm>

namespace quorvin::web {

namespace {

// Makes the decisions of a page session on plain values, with the time and the bytes handed in by
// the caller. A session's number is taken from its first message, and SessionGate admits or
// refuses its client. BrokerDialogue then writes the enciphered lines to the broker and reads the
// repeater from the reply, and BridgeWatch follows the bytes both ways. Whether the other side
// answered goes back to SessionGate::ended(), which charges unanswered numbers against later
// admissions.
constexpr std::string_view request_word = "connect ";

// The limiter counts connections; here one page session takes the place of one connection.
net::AddressLimits limits_of_sessions(const WebLimits& l)
{
    return {.max_connections = static_cast<std::size_t>(l.max_sessions),
            .max_connections_per_address = static_cast<std::size_t>(l.max_sessions_per_address)};
}

// Sets the per-minute limit alone; the other fields of the limiter keep their defaults.
net::AddressLimits events(int per_minute) { return {.max_events_per_minute = static_cast<std::size_t>(per_minute)}; }

// The one key under which the service-wide limiter counts, so events from different clients add up
// to a single total.
const std::string everyone = "*";

} // namespace

// The word must match exactly, with its space: "connect 123456789" leaves "123456789" to be
// checked. Any other text, or a number that fails the check, gives nothing.
std::optional<std::string> number_of_request(std::string_view message)
{
    if (!message.starts_with(request_word))
        return std::nullopt;
    const std::string number(message.substr(request_word.size()));
    if (!protocol::is_connection_number(number))
        return std::nullopt;
    return number;
}

const char* refusal_word(Refusal refusal)
{
    switch (refusal) {
    case Refusal::none: return "";
    case Refusal::bad_number: return "bad-number";
    case Refusal::busy: return "busy";
    case Refusal::busy_address: return "busy-address";
    case Refusal::guessing_limit: return "guessing-limit";
    case Refusal::service_guessing_limit: return "service-guessing-limit";
    }
    return "";
}

SessionGate::SessionGate(const WebLimits& limits)
    : sessions_(limits_of_sessions(limits)),
      unanswered_(events(limits.unanswered_numbers_per_minute)),
      service_unanswered_(events(limits.service_unanswered_numbers_per_minute))
{
}

// The guessing limits come before open(), because open() takes a session slot and a client refused
// for guessing must not hold one. A result of none obliges the caller to call ended() once with
// the same client text, or the slot stays taken.
Refusal SessionGate::admit(const std::string& client, Clock::time_point now)
{
    if (unanswered_.spent(client, now))
        return Refusal::guessing_limit;
    if (service_unanswered_.spent(everyone, now))
        return Refusal::service_guessing_limit;
    switch (sessions_.open(client)) {
    case net::Refusal::max_connections: return Refusal::busy;
    case net::Refusal::max_connections_per_address: return Refusal::busy_address;
    case net::Refusal::none: break;
    }
    return Refusal::none;
}

void SessionGate::ended(const std::string& client, bool answered, Clock::time_point now)
{
    sessions_.close(client);
    // Cleared first so that the flags speak of this session alone; an answered session leaves both
    // false.
    address_reached_ = service_reached_ = false;
    if (answered)
        return;
    unanswered_.count_event(client, now);
    service_unanswered_.count_event(everyone, now);
    // Asked after the event is counted, so the session that uses up the limit is itself the one
    // that reports it.
    address_reached_ = unanswered_.spent(client, now);
    service_reached_ = service_unanswered_.spent(everyone, now);
}

// sessions_ is left out because its counts follow open() and close(), not the clock.
void SessionGate::expire(Clock::time_point now)
{
    unanswered_.expire(now);
    service_unanswered_.expire(now);
}

// For a peer in trusted_proxies and a header of "first, second" the result is "second". For any
// other peer the header is ignored, since anyone can send one.
std::string client_address(const std::string& peer, std::string_view forwarded_for, const WebConfig& config)
{
    const auto& proxies = config.trusted_proxies;
    // A comparison of texts: the peer must be spelled as set_trusted_proxies() stores addresses.
    if (std::find(proxies.begin(), proxies.end(), peer) == proxies.end() || forwarded_for.empty())
        return peer;
    // The proxy appends the address it saw; what comes before it is the client's own word.
    const std::size_t comma = forwarded_for.rfind(',');
    std::string_view last = comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
    while (!last.empty() && last.front() == ' ')
        last.remove_prefix(1);
    while (!last.empty() && last.back() == ' ')
        last.remove_suffix(1);
    // Checks the shape without parsing: 1 to 45 characters, each a hex digit, a dot or a colon. A
    // word such as "unknown" fails, and the session then counts against the proxy's own address.
    const bool address_like = !last.empty() && last.size() <= 45 && std::all_of(last.begin(), last.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
    });
    return address_like ? std::string(last) : peer;
}

// The config is held by reference and must outlive the dialogue; the key and the MAC are owned.
BrokerDialogue::BrokerDialogue(const WebConfig& config, std::string session_key, std::string host_mac)
    : config_(config), session_key_(std::move(session_key)), host_mac_(std::move(host_mac))
{
}

// Without `keyed` the line goes under the default cipher key from the settings. That is needed for
// the line that delivers the session key, which the broker cannot have yet; the later lines use
// the session key.
std::string BrokerDialogue::line(const std::string& message, const std::string& send_time, bool keyed) const
{
    const std::string plain = protocol::plain_line_from_tool(send_time, message);
    return protocol::crypt_text("E", plain, keyed ? session_key_ : config_.default_cipher_key, config_.cipher) +
           "\r\n";
}

std::string BrokerDialogue::session_key_line(const std::string& encrypted_key_base64,
                                             const std::string& send_time) const
{
    return line(protocol::session_key_message(encrypted_key_base64), send_time, false);
}

// Can be read by the broker only once it has the key from session_key_line(), so that line goes
// out first.
std::string BrokerDialogue::connect_line(const std::string& send_time) const
{
    return line(protocol::connect_request_message("A", config_.version, "", host_mac_), send_time, true);
}

std::string BrokerDialogue::repeater_set_line(const std::string& number, const std::string& repeater,
                                              const std::string& send_time) const
{
    return line(protocol::admin_repeater_set(number, repeater, host_mac_), send_time, true);
}

// A line that cannot be deciphered returns before `refused` is written, so the caller must give it
// a starting value. For other lines it is set to true or false each time.
std::optional<std::string> BrokerDialogue::repeater_of_reply(const std::string& line, bool& refused) const
{
    std::string text;
    try {
        text = protocol::crypt_text("D", line, session_key_, config_.cipher);
    } catch (const protocol::ConversionError&) {
        return std::nullopt;
    }
    const auto reply =
        protocol::classify_reply(protocol::message_fields(text, quorvin::protocol::message_field_count));
    // Set ahead of the return below, since a refusal also gives nothing and this flag is what
    // tells it from an unrelated reply.
    refused = reply.kind == protocol::BrokerReply::version_refused;
    if (reply.kind != protocol::BrokerReply::admin_repeater_assigned || reply.value.empty())
        return std::nullopt;
    return reply.value;
}

BridgeWatch::BridgeWatch(const std::string& number) : expected_block_(protocol::id_block(number)) {}

// The block may arrive in pieces. With a block of 10 bytes, a piece of 4 is compared with
// positions 0 to 3; of a next piece of 8, the first 6 are compared and the other 2 pass. Once the
// block is complete, take is 0 and everything passes. After a false the position has not moved.
bool BridgeWatch::from_page(std::string_view bytes)
{
    const std::size_t take = std::min(bytes.size(), expected_block_.size() - block_checked_);
    if (expected_block_.compare(block_checked_, take, bytes.substr(0, take)) != 0)
        return false;
    block_checked_ += take;
    return true;
}

// Counts the greeting's bytes without comparing them. If the greeting were 12 bytes and 10 had
// come, a piece of 5 would finish it with 2 and leave 3 from the other side, so the result is
// true.
bool BridgeWatch::from_repeater(std::string_view bytes)
{
    const std::size_t greeting = protocol::viewer_greeting.size();
    const std::size_t take = std::min(bytes.size(), greeting - greeting_seen_);
    greeting_seen_ += take;
    // True is given at most once per bridge. A piece that ends exactly with the greeting, or an
    // empty one, is not yet an answer.
    if (answered_ || bytes.size() == take)
        return false;
    answered_ = true;
    return true;
}

} // namespace quorvin::web
