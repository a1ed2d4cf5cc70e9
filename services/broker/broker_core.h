// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The broker's protocol, apart from sockets: bytes of a connection in, enciphered replies and
// closings out, numbers and relays kept in the registry.

#include "protocol/wire.h"
#include "broker_config.h"
#include "registry.h"

#include "net/address_limiter.h"
#include "crypto/rsa_keys.h"

#include <array>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvin::broker {

struct Connection {
    enum class State { awaiting_session_key, keyed };

    ConnectionId id = 0;
    std::string address;
    State state = State::awaiting_session_key;
    std::string session_key;
    protocol::LineReader reader;
    Number number = 0; // 0: holds none
    Clock::time_point deadline;
    int bad_lines = 0;
    // Requests the registry turned away while it could not be reached or was settling, at most one
    // of each message name, carried out in order when it accepts again.
    std::vector<std::vector<std::string>> held;
    bool waiting = false; // in the core's queue of connections with held requests
};

struct Outbound {
    ConnectionId to;
    std::string wire; // enciphered line with CR LF
};

struct Effects {
    std::vector<Outbound> lines;
    std::vector<ConnectionId> to_close;
};

// Open connections of the whole process, in all and per address, shared by its workers.
class ConnectionCounts {
public:
    explicit ConnectionCounts(const BrokerLimits& limits);

    net::Refusal open(const std::string& address);
    void close(const std::string& address);

private:
    std::mutex mutex_;
    net::AddressLimiter limiter_;
};

// Why a connection or a request was turned away, as the metrics count it.
enum class RefusalCause { max_connections, max_connections_per_address, old_version, max_bad_lines, max_line_bytes };
inline constexpr std::size_t refusal_causes = 5;
const char* refusal_cause_name(RefusalCause cause);

// What became of an admin side's repeater set, as the metrics count it.
enum class RepeaterSetOutcome {
    held,           // a user side holds the number: the repeater is passed on
    reserved,       // its user has gone for now: the repeater waits for the re-announcement
    unknown_number, // nobody holds the number: mostly a mistyped one
    ignored,        // a guessing limit was reached: not looked up
    unavailable,    // the registry cannot be reached
};
inline constexpr std::size_t repeater_set_outcomes = 5;
const char* repeater_set_outcome_name(RepeaterSetOutcome outcome);

// What a core has seen since it started, for the metrics.
struct BrokerCounts {
    std::uint64_t connections = 0;
    std::uint64_t registrations = 0; // numbers handed out
    std::uint64_t relays = 0;        // repeaters passed on to the user side holding the number
    std::uint64_t bad_lines = 0;
    std::uint64_t guessing_limits = 0; // times an address reached unknown_repeater_sets_per_minute
    std::array<std::uint64_t, refusal_causes> refusals{};
    std::array<std::uint64_t, repeater_set_outcomes> repeater_sets{};
};

class BrokerCore {
public:
    // The registry and the counts are shared with the process's other workers and outlive the core.
    BrokerCore(BrokerConfig config, crypto::RsaPrivateKey key, Registry& registry, ConnectionCounts& counts);

    // nullopt when a connection limit refuses the address.
    std::optional<ConnectionId> open(const std::string& address, Clock::time_point now);
    Effects received(ConnectionId id, std::string_view bytes, Clock::time_point now);
    void closed(ConnectionId id, Clock::time_point now);
    // Connections past their idle or session key deadline; the caller closes them.
    std::vector<ConnectionId> overdue(Clock::time_point now);
    // What the registry has for this core's connections: relays that arrived from other workers
    // or brokers, new numbers for those that lost theirs, and the replies to held requests once
    // it accepts them again. Called on the registry's wake-up and on every sweep.
    Effects from_registry(Clock::time_point now);

    Registry& registry() { return registry_; }
    const Registry& registry() const { return registry_; }
    std::size_t connection_count() const { return connections_.size(); }
    const BrokerConfig& config() const { return config_; }
    const BrokerCounts& tally() const { return tally_; }
    // Connections that hold a number: user sides waiting for their helper.
    std::size_t holder_count() const;

private:
    struct LineOutcome {
        bool bad = false;
        std::string reason;
    };

    LineOutcome handle_line(Connection& c, const std::string& line, Effects& out, Clock::time_point now);
    LineOutcome handle_session_key(Connection& c, const std::vector<std::string>& f, Clock::time_point now);
    LineOutcome handle_message(Connection& c, const std::vector<std::string>& f, Effects& out, Clock::time_point now);
    void user_connect(Connection& c, const std::vector<std::string>& f, Effects& out, Clock::time_point now);
    void admin_connect(Connection& c, const std::vector<std::string>& f, Effects& out);
    LineOutcome admin_repeater_set(Connection& c, const std::vector<std::string>& f, Effects& out,
                                   Clock::time_point now);
    LineOutcome user_repeater_request(Connection& c, const std::vector<std::string>& f, Effects& out,
                                      Clock::time_point now);
    LineOutcome withdrawal(Connection& c, const std::vector<std::string>& f, Clock::time_point now);

    void hold(Connection& c, const std::vector<std::string>& f);
    void carry_out_held(Effects& out, Clock::time_point now);
    void give_new_number(const Loss& loss, Effects& out, Clock::time_point now);
    void reply(const Connection& to, const std::string& message, Effects& out) const;
    void relay_to(ConnectionId id, const std::string& repeater, Number number, Effects& out);
    const std::string& key_of(const Connection& c) const;
    bool version_accepted(const std::string& version) const;
    void drop_number(Connection& c, Clock::time_point now);
    void count_refusal(RefusalCause cause) { ++tally_.refusals[static_cast<std::size_t>(cause)]; }
    void count_repeater_set(const Connection& admin, Number number, const std::string& repeater,
                            const RelayResult& relayed);
    void log_limit_reached(const std::string& address, bool address_limit, bool service_limit, Clock::time_point now);

    BrokerConfig config_;
    crypto::RsaPrivateKey key_;
    Registry& registry_;
    ConnectionCounts& counts_;
    std::unordered_map<ConnectionId, Connection> connections_;
    std::deque<ConnectionId> waiting_; // connections with held requests, in the order they came
    ConnectionId next_id_ = 1;
    std::size_t next_repeater_ = 0;
    Clock::time_point last_refusal_logged_{};
    Clock::time_point last_service_limit_logged_{};
    BrokerCounts tally_;
};

// -1, 0 or 1 as dotted version a is below, equal to or above b; a part that is not a number sorts lowest.
int compare_versions(const std::string& a, const std::string& b);

} // namespace quorvin::broker
