// SPDX-License-Identifier: GPL-2.0-or-later
// The broker's line handler, connection by connection, before and after the session key.
//
// An input is a list of steps, one per line; the first byte picks the step:
//   K<text>   a SESSION_KEY line carrying <text> encrypted with the development public key
//   M<text>   the message <text> as the tool sends it, under the key the connection uses; each
//             "#" in it stands for the number the broker assigned last (they are random)
//   L<text>   <text> enciphered as it stands (no send time)
//   R<bytes>  the bytes and a line end, as they are;  r<bytes>  the same without the line end
//   O<byte>   a new connection from one of a few addresses;  C  the current one closes
//   S<byte>   another open connection becomes the current one
//   T<byte>   time passes (the byte squared, in seconds); overdue connections are closed
// any other line is taken as M.

#include "fuzz_invariant.h"
#include "test_files.h"
#include "broker_core.h"
#include "memory_registry.h"
#include "broker_test_client.h"

#include "support/ExtendedSSL.h"

#include "protocol/wire.h"
#include "protocol/messages.h"
#include "service/log.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace quorvin::protocol;
using namespace quorvin::crypto;
using namespace quorvin::support;

namespace names = quorvin::protocol::message_name;

namespace {

using namespace quorvin::broker;

const std::string default_key = QUORVIN_TEST_CIPHER_KEY;
const CipherParams cipher{QUORVIN_TEST_STEP_ORDER, QUORVIN_TEST_SHIFT};
constexpr const char* send_time = "2024.05.06 07:08:09";

BrokerConfig fuzz_config()
{
    BrokerConfig config;
    config.default_cipher_key = default_key;
    config.cipher = cipher;
    config.repeaters = {"repeater-a.example", "repeater-b.example"};
    config.minimum_version = "1.11";
    config.limits.max_line_bytes = 2048;
    config.limits.max_output_bytes = 4096;
    config.limits.max_connections = 6;
    config.limits.max_connections_per_address = 3;
    config.limits.max_reserved_numbers = 4;
    config.limits.unknown_repeater_sets_per_minute = 3;
    config.limits.max_bad_lines = 4;
    return config;
}

const RsaPrivateKey& private_key()
{
    static const RsaPrivateKey key = RsaPrivateKey::from_file(QUORVIN_TEST_PRIVATE_KEY);
    return key;
}

// What the tool sends; encrypting is not cheap, so the lines of recent keys are kept.
const std::string& session_key_line(const std::string& key)
{
    static const auto rsa = [] {
        auto made = std::make_unique<TCustomRSA>();
        made->LoadKey(harness::read_text_file(QUORVIN_TEST_PUBLIC_KEY), TCustomRSA::subject_public_key_info);
        return made;
    }();
    static std::map<std::string, std::string> made;
    if (made.size() > 256)
        made.clear();
    auto it = made.find(key);
    if (it == made.end())
        it = made.emplace(key, quorvin::protocol::message({names::session_key, rsa->Encrypt(key)})).first;
    return it->second;
}

struct Peer {
    ConnectionId id;
    std::string session_key; // the last one offered; the broker may have refused it
    bool offered_key = false;
};

class Run {
public:
    Run()
        : registry_(fuzz_config().limits, 1),
          view_(registry_.worker(0)),
          counts_(fuzz_config().limits),
          core_(fuzz_config(), private_key(), *view_, counts_)
    {
    }

    void step(const std::string& line)
    {
        const char op = line.empty() ? 'M' : line[0];
        const std::string rest = line.empty() ? "" : line.substr(1);
        const unsigned char arg = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
        switch (op) {
        case 'O': open(arg); break;
        case 'C': close_current(); break;
        case 'S':
            if (!peers_.empty())
                current_ = arg % peers_.size();
            break;
        case 'T': pass_time(arg); break;
        case 'K': offer_key(rest); break;
        case 'L': send(crypt_text("E", rest, key_of_current(), cipher) + "\r\n"); break;
        case 'R': send(rest + "\n"); break;
        case 'r': send(rest); break;
        case 'M': send_message(rest); break;
        default: send_message(line); break;
        }
        check_counts();
    }

    void finish()
    {
        while (!peers_.empty())
            close_current();
        require(core_.connection_count() == 0, "every connection is gone");
        require(registry_.live_count() == 0, "no number is held by a closed connection");
    }

private:
    void open(unsigned char which)
    {
        const std::string address = "10.0.0." + std::to_string(which % 4);
        const auto id = core_.open(address, now_);
        if (id)
            peers_.push_back({*id, {}, false});
        else
            require(core_.connection_count() > 0, "a first connection is never refused");
        current_ = peers_.empty() ? 0 : peers_.size() - 1;
    }

    void ensure_connection()
    {
        if (peers_.empty())
            open(0);
    }

    std::string key_of_current()
    {
        ensure_connection();
        const Peer& p = peers_[current_];
        return p.offered_key && !p.session_key.empty() ? p.session_key : default_key;
    }

    void offer_key(const std::string& key)
    {
        ensure_connection();
        // The block holds at most 86 bytes under OAEP with a 1024-bit key; the tool's
        // encryption ends the key at a NUL byte.
        const std::string offered = key.substr(0, std::min<std::size_t>(86, key.find('\0')));
        const std::string message = session_key_line(offered);
        send(crypt_text("E", plain_line_from_tool(send_time, message), key_of_current(), cipher) + "\r\n");
        if (!peers_.empty() && (!peers_[current_].offered_key || peers_[current_].session_key.empty())) {
            peers_[current_].session_key = offered;
            peers_[current_].offered_key = true;
        }
    }

    void send_message(std::string message)
    {
        for (auto at = message.find('#'); at != std::string::npos; at = message.find('#', at + last_number_.size()))
            message.replace(at, 1, last_number_);
        const std::string key = key_of_current();
        send(crypt_text("E", plain_line_from_tool(send_time, message), key, cipher) + "\r\n");
    }

    void send(const std::string& bytes)
    {
        ensure_connection();
        if (peers_.empty())
            return;
        const ConnectionId from = peers_[current_].id;
        // Bytes arrive in pieces of every size; the pieces must not change the outcome.
        const std::size_t cut = bytes.empty() ? 0 : (bytes.size() * 7 / 13);
        apply(core_.received(from, std::string_view(bytes).substr(0, cut), now_));
        if (find(from) != peers_.end())
            apply(core_.received(from, std::string_view(bytes).substr(cut), now_));
    }

    std::vector<Peer>::iterator find(ConnectionId id)
    {
        return std::find_if(peers_.begin(), peers_.end(), [id](const Peer& p) { return p.id == id; });
    }

    void apply(const Effects& effects)
    {
        for (const Outbound& out : effects.lines)
            check_reply(out);
        for (ConnectionId id : effects.to_close) {
            auto it = find(id);
            require(it != peers_.end(), "only open connections are closed");
            core_.closed(id, now_);
            peers_.erase(it);
        }
        if (current_ >= peers_.size())
            current_ = peers_.empty() ? 0 : peers_.size() - 1;
    }

    void check_reply(const Outbound& out)
    {
        auto to = find(out.to);
        require(to != peers_.end(), "replies go to open connections");
        const auto& limits = core_.config().limits;
        require(out.wire.size() <= limits.max_output_bytes && out.wire.size() <= max_broker_line,
                "a reply fits the output limit and the tool's line limit");
        require(out.wire.size() >= 2 && out.wire.ends_with("\r\n"), "a reply ends with CR LF");
        require(out.wire.find_first_of("\r\n") == out.wire.size() - 2, "a reply is one line");
        std::string plain = to->offered_key
                                ? crypt_text("D", out.wire.substr(0, out.wire.size() - 2), to->session_key, cipher)
                                : std::string();
        if (plain.empty())
            plain = crypt_text("D", out.wire.substr(0, out.wire.size() - 2), default_key, cipher);
        require(!plain.empty(), "a reply deciphers under the key of its connection");
        const auto fields = message_fields(plain, 3);
        require(fields[0] == names::user_connect || fields[0] == names::admin_connect ||
                    fields[0] == names::user_repeater_request,
                "a reply names a known message");
        if (fields[0] == names::user_connect && fields[1] == quorvin::protocol::reply_word::ok) {
            const auto number = number_of_text(fields[2]);
            require(number && *number >= lowest_number && *number <= highest_number, "an assigned number is valid");
            require(registry_.holder(*number) == out.to, "an assigned number is held by its connection");
            last_number_ = fields[2];
        }
    }

    void close_current()
    {
        if (peers_.empty())
            return;
        core_.closed(peers_[current_].id, now_);
        peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(current_));
        current_ = 0;
    }

    void pass_time(unsigned char amount)
    {
        now_ += std::chrono::seconds(int(amount) * int(amount));
        for (ConnectionId id : core_.overdue(now_)) {
            auto it = find(id);
            require(it != peers_.end(), "overdue connections are open ones");
            core_.closed(id, now_);
            peers_.erase(it);
        }
        current_ = 0;
    }

    void check_counts()
    {
        const auto& limits = core_.config().limits;
        require(core_.connection_count() == peers_.size(), "the broker counts the open connections");
        require(core_.connection_count() <= limits.max_connections, "max_connections holds");
        require(registry_.live_count() <= core_.connection_count(), "each held number has a connection");
        require(registry_.reserved_count() <= limits.max_reserved_numbers, "max_reserved_numbers holds");
    }

    quorvin::broker::MemoryRegistry registry_;
    std::unique_ptr<quorvin::broker::Registry> view_;
    ConnectionCounts counts_;
    BrokerCore core_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::vector<Peer> peers_;
    std::size_t current_ = 0;
    std::string last_number_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (quorvin::service::set_log_level(quorvin::service::LogLevel::warning), true);
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    Run run;
    std::size_t start = 0;
    int steps = 0;
    while (start < input.size() && steps++ < 12) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        run.step(input.substr(start, end - start));
        start = end + 1;
    }
    run.finish();
    return 0;
}
