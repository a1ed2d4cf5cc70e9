// SPDX-License-Identifier: GPL-2.0-or-later
#include "signalling/link_opening.h"

#include "signalling/broker_client.h"
#include "protocol/broker_messages.h"
#include "support/ExtendedSSL.h"
#include "crypto/host_identity.h"
#include "support/scope_guards.h"
#include "support/ui_wait.h"

#include <stdexcept>
#include <utility>

namespace quorvin::signalling {

using support::pause_half_seconds;
using crypto::random_text;
using protocol::session_key_message;
using support::ScopedFlag;

namespace {

constexpr int session_key_length = 32;

} // namespace

LinkOpening::LinkOpening(BrokerClient& client, std::string& session_key, WriteMessage write)
    : client_(client), session_key_(session_key), write_(std::move(write))
{
}

LinkOpening::~LinkOpening() = default;

void LinkOpening::use_encryptor(std::unique_ptr<support::TCustomRSA> encryptor) { encryptor_ = std::move(encryptor); }

void LinkOpening::send(const std::string& message, const std::string& host)
{
    if (opening_) {
        // A handler that runs inside the connect or the key exchange: its line follows the key line.
        held_messages_.push_back(message);
        return;
    }
    const bool usable = ensure_link(host);
    const std::vector<std::string> held = std::exchange(held_messages_, {});
    if (!usable)
        return;
    write_(message);
    for (const std::string& later : held)
        write_(later);
}

bool LinkOpening::ensure_link(const std::string& host)
{
    if (client_.connected())
        return true;
    if (client_.busy())
        return false; // a read is under way further down this call stack
    ScopedFlag opening(opening_);
    bool result = false;
    try {
        client_.disconnect_from_broker();
        client_.set_host(host);
        if (!client_.connect_to_broker())
            return false;
        result = true;
        exchange_session_key();
    } catch (const std::exception&) {
        // A failed exchange leaves the link usable under the default key.
    }
    return result;
}

void LinkOpening::exchange_session_key()
{
    pause_half_seconds(1);
    session_key_.clear();
    const std::string key = random_text(session_key_length);
    if (!encryptor_)
        throw std::runtime_error("no RSA encryptor");
    write_(session_key_message(encryptor_->Encrypt(key)));
    pause_half_seconds(1);
    session_key_ = key;
}

} // namespace quorvin::signalling
