// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What quorvin-web decides, without sockets: which page sessions it admits, the broker lines it
// sends for a session as an admin kit does, and what the bridge lets through.

#include "protocol/line_cipher.h"
#include "net/address_limiter.h"
#include "web_config.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::web {

using Clock = net::Clock;

// The page's first message: "connect " and the nine digits.
std::optional<std::string> number_of_request(std::string_view message);

// Why a session was not admitted; the page is told the word.
enum class Refusal { none, bad_number, busy, busy_address, guessing_limit, service_guessing_limit };
const char* refusal_word(Refusal refusal);

class SessionGate {
public:
    explicit SessionGate(const WebLimits& limits);
    Refusal admit(const std::string& client, Clock::time_point now);
    // An admitted session has ended; `answered` is false when nobody answered on its number.
    void ended(const std::string& client, bool answered, Clock::time_point now);
    std::size_t open_sessions() const { return sessions_.open_connections(); }
    // Limits reached by the session that ended last: the address's and the service's.
    bool address_limit_reached() const { return address_reached_; }
    bool service_limit_reached() const { return service_reached_; }
    void expire(Clock::time_point now);

private:
    net::AddressLimiter sessions_;
    net::AddressLimiter unanswered_;
    net::AddressLimiter service_unanswered_; // one address for all
    bool address_reached_ = false;
    bool service_reached_ = false;
};

// The client a request comes from: the peer, or the last address the peer's X-Forwarded-For
// adds when the peer is a trusted proxy.
std::string client_address(const std::string& peer, std::string_view forwarded_for, const WebConfig& config);

// The broker dialogue of one session, as the admin kit speaks it: the session key under the
// broker's RSA key, the admin connect request, then the repeater set for the number.
class BrokerDialogue {
public:
    // `encrypt` is RSA-OAEP under the broker's key, giving Base64; `session_key` 32 random characters.
    BrokerDialogue(const WebConfig& config, std::string session_key, std::string host_mac);
    const std::string& session_key() const { return session_key_; }
    std::string session_key_line(const std::string& encrypted_key_base64, const std::string& send_time) const;
    std::string connect_line(const std::string& send_time) const;
    std::string repeater_set_line(const std::string& number, const std::string& repeater,
                                  const std::string& send_time) const;
    // The repeater that a reply line names, once the connect request is answered; what is not that
    // reply gives nothing. `refused` is set when the broker refuses this version.
    std::optional<std::string> repeater_of_reply(const std::string& line, bool& refused) const;

private:
    std::string line(const std::string& message, const std::string& send_time, bool keyed) const;
    const WebConfig& config_;
    std::string session_key_;
    std::string host_mac_;
};

// Watches the two directions of one bridge: the page's first bytes must be the ID block of its
// session's number (the page cannot use the bridge to try other numbers), and the first byte
// after the repeater's greeting shows that the other side answered.
class BridgeWatch {
public:
    explicit BridgeWatch(const std::string& number);
    // False when the bytes break the rule: the bridge then ends.
    bool from_page(std::string_view bytes);
    // True when these bytes are the first of the other side.
    bool from_repeater(std::string_view bytes);
    bool answered() const { return answered_; }

private:
    std::string expected_block_;
    std::size_t block_checked_ = 0;
    std::size_t greeting_seen_ = 0;
    bool answered_ = false;
};

} // namespace quorvin::web
