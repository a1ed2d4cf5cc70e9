// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// An in-process broker for tests that must see inside the dialogue: it takes the
// session key with the development private key, records every message and sends
// the replies a test asks for, whole, split or several at once.

#include "protocol/line_cipher.h"
#include "protocol/wire.h"
#include "crypto/rsa_keys.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ScriptedBroker : public QObject {
public:
    struct Connection {
        QTcpSocket* socket = nullptr;
        quorvin::protocol::LineReader reader;
        std::string session_key;
        std::vector<std::string> messages; // without the send time
        // Lines the reference broker would refuse: any before the session key line, any that does not
        // decipher under the key of the moment.
        std::vector<std::string> refused;
    };

    ScriptedBroker(const std::string& host, const std::string& default_key, quorvin::protocol::CipherParams cipher);

    bool listening() const { return server_.isListening(); }
    std::string host() const { return host_; }

    // Called for every message after the session key; reply through send().
    std::function<void(Connection&, const std::string& message)> on_message;

    std::string encipher(const Connection& c, const std::string& message) const;
    void send(Connection& c, const std::string& message);
    void send_bytes(Connection& c, const std::string& bytes);
    void close_all();

    // Connections that sent a session key; probes that only connect are left out.
    std::vector<Connection*> connections() const;
    std::vector<std::string> all_messages() const { return gathered(&Connection::messages); }
    std::vector<std::string> all_refused() const { return gathered(&Connection::refused); }
    std::vector<std::string> session_keys() const;
    int sends_seen() const { return static_cast<int>(all_messages().size()); }

private:
    std::vector<std::string> gathered(std::vector<std::string> Connection::*list) const;
    void accept_connection();
    void read_from(Connection& c);
    void handle_line(Connection& c, const std::string& line);

    QTcpServer server_;
    std::string host_;
    std::string default_key_;
    quorvin::protocol::CipherParams cipher_;
    quorvin::crypto::RsaPrivateKey private_key_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

// Replies as the reference broker does to the two connect requests.
void answer_connect_requests(ScriptedBroker& broker, const std::string& number, const std::string& repeater);
