// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Opening the broker link: the connect, then the session key exchange. Both wait serving events,
// so a handler may send a line meanwhile: that line is held and follows the key line.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvin::support {
class TCustomRSA;
}

namespace quorvin::signalling {

class BrokerClient;

class LinkOpening {
public:
    // Writes one message on the link, enciphered under the key in use.
    using WriteMessage = std::function<void(const std::string& message)>;

    // session_key is the owner's: empty while the default key is in use, set at the end of the
    // exchange.
    LinkOpening(BrokerClient& client, std::string& session_key, WriteMessage write);
    ~LinkOpening();
    LinkOpening(const LinkOpening&) = delete;
    LinkOpening& operator=(const LinkOpening&) = delete;

    // The broker's public key, which enciphers the session key.
    void use_encryptor(std::unique_ptr<support::TCustomRSA> encryptor);
    // From the connect to the end of the key exchange.
    bool opening() const { return opening_; }

    // Writes message once the link to host is usable, opening it first where it is not. While
    // the link opens the message is held; a link that does not open drops it with the held ones.
    void send(const std::string& message, const std::string& host);
    // True when the link is up: it was, or it opened now (a failed key exchange leaves it usable
    // under the default key). False while a read is under way on it.
    bool ensure_link(const std::string& host);

private:
    void exchange_session_key();

    BrokerClient& client_;
    std::string& session_key_;
    WriteMessage write_;
    std::unique_ptr<support::TCustomRSA> encryptor_;
    bool opening_ = false;
    std::vector<std::string> held_messages_;
};

} // namespace quorvin::signalling
