// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A raw client that speaks to a broker the way the tool does: the send time and the byte 0xA4
// inside the cipher, CR LF after each line, the session key first. Blocking, one socket.

#include "protocol/line_cipher.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

struct ToolKeys {
    std::string default_key;
    quorvin::protocol::CipherParams cipher;
    std::string public_key_pem;
};

// The enciphered line the tool writes for `message` under `key`, CR LF included.
std::string tool_wire_line(const std::string& message, const std::string& key,
                           const quorvin::protocol::CipherParams& cipher);
// "SESSION_KEY;" and the key encrypted with the broker's public key.
std::string session_key_message(const std::string& session_key, const std::string& public_key_pem);
// The broker's reply that assigns a user side its number, the number as the first group.
const std::regex& number_reply_form();

class BrokerTestClient {
public:
    // Connects at once to broker_host:port; `source` picks the local address (another loopback
    // address acts as another peer).
    BrokerTestClient(ToolKeys keys, std::uint16_t port, const std::string& source = "127.0.0.1",
                     const std::string& broker_host = "127.0.0.1");
    ~BrokerTestClient();
    BrokerTestClient(const BrokerTestClient&) = delete;
    BrokerTestClient& operator=(const BrokerTestClient&) = delete;

    // Sends a fresh session key under the default key and uses it from then on.
    void exchange_session_key();
    void send(const std::string& message);
    void send_raw(const std::string& bytes);
    void use_key(const std::string& key) { key_ = key; }
    const std::string& key() const { return key_; }

    // The next reply deciphered under the current key; nullopt when none arrives in time or the
    // line does not decipher.
    std::optional<std::string> reply(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    std::optional<std::string> raw_line(std::chrono::milliseconds timeout);
    // True when the broker closes the connection within the timeout.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Resets the connection instead of closing it in order.
    void close_abruptly();

private:
    ToolKeys keys_;
    std::string key_;
    int fd_ = -1;
    std::string input_;
    bool peer_closed_ = false;
};
