// SPDX-License-Identifier: GPL-2.0-or-later
#include "broker_core.h"

#include "protocol/field_rules.h"
#include "protocol/id_block.h"
#include "protocol/messages.h"
#include "service/log.h"

#include <algorithm>
#include <utility>

namespace protocol = quorvin::protocol;
namespace names = quorvin::protocol::message_name;
namespace words = quorvin::protocol::reply_word;

namespace quorvin::broker {

using crypto::RsaPrivateKey;
using protocol::ConversionError;
using protocol::LineReader;
using protocol::message_fields;
using protocol::message_of_tool_line;
using service::log_enabled;
using service::log_line;
using service::sanitised_sample;

namespace {

// Splits at the dots: "3.12" gives {3, 12}. An empty part makes the whole text malformed, so "",
// "1..2" and "1." all give nullopt.
std::optional<std::vector<long>> version_parts(const std::string& text)
{
    std::vector<long> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos)
            dot = text.size();
        const std::string part = text.substr(start, dot - start);
        // Nine digits at most keep std::stol from throwing: 999999999 fits even a 32-bit long. The
        // digit test also keeps out signs and spaces, which std::stol would take.
        if (part.empty() || part.size() > 9 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        parts.push_back(std::stol(part));
        if (dot == text.size())
            return parts;
        start = dot + 1;
    }
}

void log_refusal(net::Refusal refusal, const std::string& address, Clock::time_point now,
                 Clock::time_point& last_logged)
{
    // A flood of refused connections must not become a flood of log lines.
    if (now - last_logged < std::chrono::seconds(1))
        return;
    // Moves only when a line is written, so a steady flood still yields about one line a second.
    // The refusals left out of the log are counted by open() all the same.
    last_logged = now;
    log_line(LogLevel::warning, "refused a connection from " + address + ": " + net::limit_name(refusal) + " reached");
}

// A number as the log shows it: never whole, so that the log gives no session away.
std::string masked(Number number) { return protocol::masked_id(std::to_string(number)); }

// Folds the registry's results into what the tally and the log tell apart: a number held here and
// one the set was sent on to both count as held.
RepeaterSetOutcome outcome_of(RelayResult::Result result)
{
    switch (result) {
    case RelayResult::Result::to_holder_here:
    case RelayResult::Result::sent: return RepeaterSetOutcome::held;
    case RelayResult::Result::kept_pending: return RepeaterSetOutcome::reserved;
    case RelayResult::Result::unknown: return RepeaterSetOutcome::unknown_number;
    case RelayResult::Result::blocked: return RepeaterSetOutcome::ignored;
    case RelayResult::Result::unavailable: return RepeaterSetOutcome::unavailable;
    }
    return RepeaterSetOutcome::unknown_number;
}

const char* outcome_text(RepeaterSetOutcome outcome)
{
    switch (outcome) {
    case RepeaterSetOutcome::held: return "its user side holds it";
    case RepeaterSetOutcome::reserved: return "kept until its user side is back";
    case RepeaterSetOutcome::unknown_number: return "nobody holds this number";
    case RepeaterSetOutcome::ignored: return "ignored, a guessing limit is reached";
    case RepeaterSetOutcome::unavailable: return "the registry cannot be reached";
    }
    return "?";
}

} // namespace

const char* repeater_set_outcome_name(RepeaterSetOutcome outcome)
{
    switch (outcome) {
    case RepeaterSetOutcome::held: return "held";
    case RepeaterSetOutcome::reserved: return "reserved";
    case RepeaterSetOutcome::unknown_number: return "unknown_number";
    case RepeaterSetOutcome::ignored: return "ignored";
    case RepeaterSetOutcome::unavailable: return "unavailable";
    }
    return "?";
}

const char* refusal_cause_name(RefusalCause cause)
{
    switch (cause) {
    case RefusalCause::max_connections: return "max_connections";
    case RefusalCause::max_connections_per_address: return "max_connections_per_address";
    case RefusalCause::old_version: return "old_version";
    case RefusalCause::max_bad_lines: return "max_bad_lines";
    case RefusalCause::max_line_bytes: return "max_line_bytes";
    }
    return "?";
}

// Compares part by part as numbers, with missing parts as 0: "1.2" is below "1.10" because 2 < 10,
// and "1.2" equals "1.2.0".
int compare_versions(const std::string& a, const std::string& b)
{
    const auto pa = version_parts(a);
    const auto pb = version_parts(b);
    // A malformed version sorts below every well-formed one, and two malformed ones are equal.
    if (!pa || !pb)
        return pa ? 1 : (pb ? -1 : 0);
    const size_t n = std::max(pa->size(), pb->size());
    for (size_t i = 0; i < n; ++i) {
        const long x = i < pa->size() ? (*pa)[i] : 0;
        const long y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

ConnectionCounts::ConnectionCounts(const BrokerLimits& limits)
    : limiter_({limits.max_connections, limits.max_connections_per_address, net::no_limit})
{
}

// The lock makes the limit check and the counting one step, so that two callers cannot both take
// the last place. Each open() that returns none needs one close() with the same address.
net::Refusal ConnectionCounts::open(const std::string& address)
{
    std::lock_guard lock(mutex_);
    return limiter_.open(address);
}

void ConnectionCounts::close(const std::string& address)
{
    std::lock_guard lock(mutex_);
    limiter_.close(address);
}

BrokerCore::BrokerCore(BrokerConfig config, RsaPrivateKey key, Registry& registry, ConnectionCounts& counts)
    : config_(std::move(config)), key_(std::move(key)), registry_(registry), counts_(counts)
{
    // Tests the member, as the parameter has been moved from. admin_connect() takes a remainder by
    // the number of repeaters, so an empty list would divide by zero there.
    if (config_.repeaters.empty())
        throw std::invalid_argument("the broker needs at least one repeater host");
}

// The limits are asked before any state is made, so a refused connection leaves nothing behind to
// close. With nullopt the caller has no id to pass on.
std::optional<ConnectionId> BrokerCore::open(const std::string& address, Clock::time_point now)
{
    if (const net::Refusal refusal = counts_.open(address); refusal != net::Refusal::none) {
        log_refusal(refusal, address, now, last_refusal_logged_);
        count_refusal(refusal == net::Refusal::max_connections ? RefusalCause::max_connections
                                                               : RefusalCause::max_connections_per_address);
        return std::nullopt;
    }
    // Ids come from a running counter and are not handed out again after a close. An old id still
    // in waiting_ or in a registry delivery therefore finds no connection, rather than a newer
    // one.
    const ConnectionId id = next_id_++;
    Connection& c = connections_[id];
    c.id = id;
    c.address = address;
    c.reader = LineReader(config_.limits.max_line_bytes);
    // The first deadline is the short one for sending a session key, 30 seconds by default.
    // handle_session_key() replaces it with the idle timeout.
    c.deadline = now + config_.limits.session_key_timeout;
    ++tally_.connections;
    if (log_enabled(LogLevel::debug))
        log_line(LogLevel::debug, "connection from " + address);
    return id;
}

// A lost connection releases its number, whereas a number given up during a connection goes
// through withdraw(). Zero stands for no number throughout, so a second call does nothing.
void BrokerCore::drop_number(Connection& c, Clock::time_point now)
{
    if (c.number != 0)
        registry_.release(c.number, c.id, now);
    c.number = 0;
}

// Safe to repeat for one id: the second call finds no entry, so the address is not counted down
// twice. An id still in waiting_ may stay there, since carry_out_held() skips ids without a
// connection.
void BrokerCore::closed(ConnectionId id, Clock::time_point now)
{
    auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    Connection& c = it->second;
    drop_number(c, now);
    counts_.close(c.address);
    // Comes last because c refers into this entry.
    connections_.erase(it);
}

// Also the registry's regular tick, so it has to be called even when no connection is expected to
// be late. It closes nothing itself: the caller gets the ids, and a deadline equal to now counts
// as passed.
std::vector<ConnectionId> BrokerCore::overdue(Clock::time_point now)
{
    registry_.tick(now);
    std::vector<ConnectionId> ids;
    for (const auto& [id, c] : connections_)
        if (c.deadline <= now)
            ids.push_back(id);
    return ids;
}

// Gathers what the registry has for connections here without a client's line to prompt it. Losses
// come before held requests: a replacement number that cannot be assigned at once is put on hold,
// and the last step may already retry it in the same call.
Effects BrokerCore::from_registry(Clock::time_point now)
{
    Effects out;
    for (const auto& d : registry_.deliveries(now))
        relay_to(d.to, d.repeater, d.number, out);
    for (const Loss& loss : registry_.losses())
        give_new_number(loss, out, now);
    carry_out_held(out, now);
    return out;
}

// Only what carrying it out needs, so that a held request costs little whatever its line held:
// the name, a number and a host (both checked by now), and for a registration, whose version
// has passed the gate, the gate's own.
void BrokerCore::hold(Connection& c, const std::vector<std::string>& f)
{
    // Built at full field count with empty strings, because the handlers index f[1] and f[2]
    // without a size check when the request is carried out.
    std::vector<std::string> kept(protocol::message_field_count);
    std::copy_n(f.begin(), std::min<std::size_t>(f.size(), 3), kept.begin());
    if (kept[0] == names::user_connect)
        kept[1] = config_.minimum_version;
    // One entry for each message name bounds what a connection can pile up during an outage. A
    // newer request takes the older one's place in the order: after sets for two different
    // numbers, only the second is carried out.
    const auto same = std::find_if(c.held.begin(), c.held.end(), [&](const auto& h) { return h[0] == kept[0]; });
    if (same != c.held.end())
        *same = std::move(kept); // the newer of two alike
    else
        c.held.push_back(std::move(kept));
    // The flag keeps an id in waiting_ at most once, however many requests its connection has on
    // hold.
    if (!c.waiting) {
        c.waiting = true;
        waiting_.push_back(c.id);
    }
}

// In the order they came; the first that is turned away again ends the turn.
void BrokerCore::carry_out_held(Effects& out, Clock::time_point now)
{
    while (!waiting_.empty() && registry_.accepting(now)) {
        const auto it = connections_.find(waiting_.front());
        // Removed before the requests run, since running them can put the same id at the back
        // again.
        waiting_.pop_front();
        if (it == connections_.end())
            continue;
        Connection& c = it->second;
        // Cleared first, so that hold() can queue the connection again and the test after the loop
        // can tell that it did.
        c.waiting = false;
        // std::exchange leaves c.held empty and the loop walks the old list. handle_message() may
        // call hold(), which appends to c.held and would invalidate iterators into it.
        for (const auto& f : std::exchange(c.held, {}))
            handle_message(c, f, out, now);
        // Still turned away, with its id at the back of the queue. Going on could spin here for as
        // long as accepting() says yes while requests fail.
        if (c.waiting)
            return;
    }
}

// Its user side shows a number that is somebody else's now: it is given another and shows that.
void BrokerCore::give_new_number(const Loss& loss, Effects& out, Clock::time_point now)
{
    const auto it = connections_.find(loss.holder);
    // The loss may be stale: the connection may have closed or have taken another number since,
    // and then it keeps what it has.
    if (it == connections_.end() || it->second.number != loss.number)
        return;
    log_line(LogLevel::warning, "a user side at " + it->second.address +
                                    " lost its number to an older registration; it is given a new one");
    // Must precede user_connect(), which would otherwise withdraw the number that now belongs to
    // somebody else.
    it->second.number = 0;
    // Two fields are enough, as user_connect() reads only f[1]. The minimum version stands in for
    // the client's because it passes the gate by definition.
    const std::vector<std::string> request{std::string(names::user_connect), config_.minimum_version};
    user_connect(it->second, request, out, now);
}

// Cuts the bytes into lines and runs each through handle_line(). Replies and closes are only
// gathered in the returned Effects; sending, closing and then calling closed() is left to the
// caller. A part of a line stays in the reader until more bytes come.
Effects BrokerCore::received(ConnectionId id, std::string_view bytes, Clock::time_point now)
{
    Effects out;
    auto it = connections_.find(id);
    if (it == connections_.end())
        return out;
    Connection& c = it->second;
    c.reader.append(bytes.data(), bytes.size());
    while (auto line = c.reader.next_line()) {
        // Once the reader has overflowed, a line from it is no longer handled; the test after the
        // loop closes the connection.
        if (c.reader.overflowed())
            break;
        LineOutcome outcome;
        try {
            outcome = handle_line(c, *line, out, now);
        } catch (const std::exception& e) {
            // An exception costs the client a bad line instead of ending the whole call. Effects
            // gathered before the throw stay in out.
            outcome = {true, e.what()};
        }
        if (!outcome.bad)
            continue;
        log_line(LogLevel::warning, "bad line from " + c.address + " (" + std::to_string(line->size()) + " bytes, " +
                                        outcome.reason + "): " + sanitised_sample(*line));
        ++tally_.bad_lines;
        // Good lines do not lower this count, which runs for the life of the connection. Reaching
        // the limit is enough to close; it need not be passed.
        if (++c.bad_lines >= config_.limits.max_bad_lines) {
            log_line(LogLevel::warning, "closing the connection from " + c.address + ": max_bad_lines reached");
            count_refusal(RefusalCause::max_bad_lines);
            // Returning here leaves the remaining lines unread, but replies to earlier lines of
            // the same call are still in out.
            out.to_close.push_back(id);
            return out;
        }
    }
    if (c.reader.overflowed()) {
        log_line(LogLevel::warning, "closing the connection from " + c.address + ": a line exceeds max_line_bytes (" +
                                        std::to_string(config_.limits.max_line_bytes) + ")");
        count_refusal(RefusalCause::max_line_bytes);
        out.to_close.push_back(id);
    } else if (c.reader.empty()) {
        c.reader = LineReader(config_.limits.max_line_bytes); // an idle connection keeps no buffer
    }
    return out;
}

// Asked anew for every line and reply, so the key changes exactly when the state becomes keyed,
// even between two lines that arrive in one call.
const std::string& BrokerCore::key_of(const Connection& c) const
{
    return c.state == Connection::State::keyed ? c.session_key : config_.default_cipher_key;
}

// Deciphers the line, takes off the send time, splits the fields and then lets the state decide:
// before the session key only SESSION_KEY is taken, after it everything goes to handle_message().
// A bad outcome carries the reason for the log; the client is not told.
BrokerCore::LineOutcome BrokerCore::handle_line(Connection& c, const std::string& line, Effects& out,
                                                Clock::time_point now)
{
    std::string plain;
    try {
        plain = crypt_text("D", line, key_of(c), config_.cipher);
    } catch (const ConversionError&) {
        return {true, "a list number out of range"};
    }
    const bool keyed = c.state == Connection::State::keyed;
    // An empty text is the sign that deciphering failed, so which key was tried is all the reason
    // can say.
    if (plain.empty())
        return {true, keyed ? "does not decipher under the session key" : "does not decipher under the default key"};
    const auto message = message_of_tool_line(plain);
    if (!message)
        return {true, "no send time"};
    const auto fields = message_fields(*message, protocol::message_field_count);
    if (!keyed) {
        if (fields[0] != names::session_key)
            return {true, "expected SESSION_KEY first"};
        return handle_session_key(c, fields, now);
    }
    return handle_message(c, fields, out, now);
}

BrokerCore::LineOutcome BrokerCore::handle_session_key(Connection& c, const std::vector<std::string>& f,
                                                       Clock::time_point now)
{
    // Nothing in the connection changes until the key has decrypted. After a failure the client
    // can try again under the default key, within the same deadline and at the cost of one bad
    // line.
    std::string key = key_.decrypt_base64(f[1]);
    if (key.empty())
        return {true, "session key does not decrypt"};
    c.session_key = std::move(key);
    c.state = Connection::State::keyed;
    c.deadline = now + config_.limits.idle_timeout;
    return {};
}

// Serves both fresh lines and requests from carry_out_held(), so a handler cannot assume that its
// client has just sent something.
BrokerCore::LineOutcome BrokerCore::handle_message(Connection& c, const std::vector<std::string>& f, Effects& out,
                                                   Clock::time_point now)
{
    const std::string& name = f[0];
    LineOutcome outcome;
    if (name == names::user_connect)
        user_connect(c, f, out, now);
    else if (name == names::admin_connect)
        admin_connect(c, f, out);
    else if (name == names::admin_repeater_set)
        outcome = admin_repeater_set(c, f, out, now);
    else if (name == names::user_repeater_request)
        outcome = user_repeater_request(c, f, out, now);
    else if (name == names::withdrawal)
        outcome = withdrawal(c, f, now);
    else if (name == names::session_key)
        outcome = {true, "a second session key"};
    else
        outcome = {true, "unknown message " + sanitised_sample(name, 32)};
    // Only a message that is not bad extends the deadline, so a stream of bad lines does not keep
    // a connection open. A request put on hold counts as good.
    if (!outcome.bad)
        c.deadline = now + config_.limits.idle_timeout;
    return outcome;
}

// The minimum itself passes, as equal gives 0. A version that does not parse is refused whenever
// the minimum does parse.
bool BrokerCore::version_accepted(const std::string& version) const
{
    return compare_versions(version, config_.minimum_version) >= 0;
}

// Gives the connection a fresh number in place of any it has. A refused version returns before
// that, leaving the connection open and its old number untouched.
void BrokerCore::user_connect(Connection& c, const std::vector<std::string>& f, Effects& out, Clock::time_point now)
{
    if (!version_accepted(f[1])) {
        log_line(LogLevel::info, "refused version " + sanitised_sample(f[1], 16) + " of a user side at " + c.address);
        count_refusal(RefusalCause::old_version);
        reply(c, protocol::message({names::user_connect, words::version_refused}), out);
        return;
    }
    if (c.number != 0)
        registry_.withdraw(c.number, c.id, c.address, now);
    // Cleared before assign(), which can fail: the request then goes on hold, and carrying it out
    // later must not withdraw the old number a second time.
    c.number = 0;
    const auto number = registry_.assign(c.id, c.address, now);
    if (!number) {
        hold(c, f); // answered once the registry accepts it again; it logs its outages
        return;
    }
    c.number = *number;
    ++tally_.registrations;
    log_line(LogLevel::info, "registered " + masked(c.number) + " for " + c.address);
    reply(c, protocol::message({names::user_connect, words::ok, std::to_string(c.number)}), out);
}

void BrokerCore::admin_connect(Connection& c, const std::vector<std::string>& f, Effects& out)
{
    if (!version_accepted(f[1])) {
        log_line(LogLevel::info, "refused version " + sanitised_sample(f[1], 16) + " of an admin side at " + c.address);
        count_refusal(RefusalCause::old_version);
        reply(c, protocol::message({names::admin_connect, words::version_refused}), out);
        return;
    }
    // Hands out the repeaters in turn: with three hosts, counter values 3, 4, 5 and 6 pick hosts
    // 0, 1, 2 and 0. A refused version uses up no turn. The registry is not asked, so this request
    // works during an outage too.
    const std::string& repeater = config_.repeaters[next_repeater_++ % config_.repeaters.size()];
    reply(c, protocol::message({names::admin_connect, words::ok, repeater}), out);
}

// The admin side gets no reply whatever the outcome; the log and the tally alone show whether the
// number was known. Number and host are checked before the registry or hold() sees them.
BrokerCore::LineOutcome BrokerCore::admin_repeater_set(Connection& c, const std::vector<std::string>& f, Effects& out,
                                                       Clock::time_point now)
{
    const auto number = number_of_text(f[1]);
    if (!number)
        return {true, "repeater set for a malformed number"};
    if (!protocol::is_host_text(f[2]))
        return {true, "repeater set with a malformed host"};
    const RelayResult relayed = registry_.relay(*number, f[2], c.address, now);
    // Left before the tally and the log, so a set that waits out an outage is counted once, when
    // it is carried out.
    if (relayed.result == RelayResult::Result::unavailable) {
        hold(c, f);
        return {};
    }
    log_limit_reached(c.address, relayed.address_limit_reached, relayed.service_limit_reached, now);
    count_repeater_set(c, *number, f[2], relayed);
    // The one result that sends a line from here, and it goes to the holder's connection, not to
    // the sender's. Relays that the registry delivers later come through from_registry().
    if (relayed.result == RelayResult::Result::to_holder_here)
        relay_to(relayed.holder, f[2], *number, out);
    return {};
}

// A user side names a number it already shows and asks for the repeater set for it. Depending on
// the registry's answer, the connection also becomes the number's holder.
BrokerCore::LineOutcome BrokerCore::user_repeater_request(Connection& c, const std::vector<std::string>& f,
                                                          Effects& out, Clock::time_point now)
{
    const auto number = number_of_text(f[1]);
    if (!number)
        return {true, "repeater request for a malformed number"};
    const Announcement a = registry_.announce(*number, c.id, c.address, c.number == 0, now);
    log_limit_reached(c.address, a.address_limit_reached, false, now);
    if (a.result == Announcement::Result::unavailable) {
        hold(c, f);
        return {};
    }
    if (a.result == Announcement::Result::adopted || a.result == Announcement::Result::taken_over) {
        // The former holder's entry is only cleared, not withdrawn: the number lives on with the
        // new holder, and closing the old connection must not release it.
        if (a.previous_holder) {
            auto previous = connections_.find(*a.previous_holder);
            if (previous != connections_.end())
                previous->second.number = 0;
        }
        // A connection holds one number at a time, so a different earlier one is given up before
        // the new one is stored.
        if (c.number != 0 && c.number != *number)
            registry_.withdraw(c.number, c.id, c.address, now);
        c.number = *number;
        log_line(LogLevel::info, "registered " + masked(c.number) + " again for " + c.address);
    }
    if (!a.repeater.empty()) {
        ++tally_.relays;
        log_line(LogLevel::info, "relayed " + a.repeater + " for " + masked(*number) + " to " + c.address);
    }
    // Sent even when no repeater is waiting, with that field empty. The number goes back as the
    // client wrote it.
    reply(c, protocol::message({names::user_repeater_request, a.repeater, f[1]}), out);
    return {};
}

// The number in the message need not be the connection's own; c.number is cleared only when the
// two match. No reply is sent, and unlike the other registry requests this one is never put on
// hold.
BrokerCore::LineOutcome BrokerCore::withdrawal(Connection& c, const std::vector<std::string>& f, Clock::time_point now)
{
    const auto number = number_of_text(f[1]);
    if (!number)
        return {true, "withdrawal of a malformed number"};
    registry_.withdraw(*number, c.id, c.address, now);
    if (c.number == *number)
        c.number = 0;
    log_line(LogLevel::info, "withdrawal of " + masked(*number) + " by " + c.address);
    return {};
}

void BrokerCore::count_repeater_set(const Connection& admin, Number number, const std::string& repeater,
                                    const RelayResult& relayed)
{
    const RepeaterSetOutcome outcome = outcome_of(relayed.result);
    // The outcome's value is the index, so repeater_sets needs a place for each enumerator of
    // RepeaterSetOutcome.
    ++tally_.repeater_sets[static_cast<std::size_t>(outcome)];
    // Sets past a guessing limit come as fast as a client sends them: the limit's own line tells.
    const LogLevel level = outcome == RepeaterSetOutcome::ignored ? LogLevel::debug : LogLevel::info;
    if (log_enabled(level))
        log_line(level, "repeater " + repeater + " set for " + masked(number) + " by " + admin.address + ": " +
                            outcome_text(outcome));
}

// Callers pass the flags of a single request. The address flag is logged and counted each time it
// is set, while the service flag is only logged, at most once a minute by
// last_service_limit_logged_.
void BrokerCore::log_limit_reached(const std::string& address, bool address_limit, bool service_limit,
                                   Clock::time_point now)
{
    if (address_limit) {
        ++tally_.guessing_limits;
        log_line(LogLevel::warning, address + " reached unknown_repeater_sets_per_minute; its repeater sets are "
                                              "ignored for the rest of the minute");
    }
    if (service_limit && now - last_service_limit_logged_ >= std::chrono::minutes(1)) {
        last_service_limit_logged_ = now;
        log_line(LogLevel::warning, "the service reached service_unknown_repeater_sets_per_minute; all repeater sets "
                                    "are ignored for the rest of the minute");
    }
}

// Enciphers under the receiver's own key, which matters in relay_to(), where the receiver is not
// the client whose line is being handled. The line is queued in out, not sent.
void BrokerCore::reply(const Connection& to, const std::string& message, Effects& out) const
{
    out.lines.push_back({to.id, crypt_text("E", message, key_of(to), config_.cipher) + "\r\n"});
}

// A holder that has closed in the meantime is passed over without a log line, and the relay is not
// counted.
void BrokerCore::relay_to(ConnectionId id, const std::string& repeater, Number number, Effects& out)
{
    auto holder = connections_.find(id);
    if (holder == connections_.end())
        return;
    ++tally_.relays;
    log_line(LogLevel::info, "relayed " + repeater + " for " + masked(number) + " to " + holder->second.address);
    reply(holder->second, protocol::message({names::user_repeater_request, repeater, std::to_string(number)}), out);
}

// Walks all connections at each call, so its cost grows with them. In return there is no separate
// count to keep in step with the places that set or clear a number.
std::size_t BrokerCore::holder_count() const
{
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const auto& entry) { return entry.second.number != 0; }));
}

} // namespace quorvin::broker
