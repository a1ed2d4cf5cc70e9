// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The broker client: one TCP connection, with waits that keep serving events
// and a guard so that no read starts while a connect or another read is under way.

#include "protocol/wire.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvin::signalling {

// The broker has closed the connection: the error rule disconnects the client.
struct BrokerClosedGracefully : std::runtime_error {
    BrokerClosedGracefully() : std::runtime_error("Connection Closed Gracefully.") {}
};

class BrokerClient : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 broker_port = 5555;
    static constexpr int connect_timeout_ms = 10000;

    explicit BrokerClient(QObject* parent = nullptr);

    void set_host(const std::string& host) { host_ = host; }
    void set_port(quint16 port) { port_ = port; }
    quint16 port() const { return port_; }

    bool connected() const;
    bool busy() const { return busy_; }
    bool has_buffered_input();
    // True when the connection opened; never throws.
    bool connect_to_broker();
    void disconnect_from_broker();
    // Throws BrokerClosedGracefully when the link is not up, std::runtime_error when the write fails.
    void write_line(const std::string& line);
    // One line, waiting up to timeout_ms; the empty text when no whole line came (bytes stay buffered).
    std::string read_line(int timeout_ms);

signals:
    void connected_event();
    void disconnected_event();
    void input_arrived();

private:
    void pull_available();
    void drop_overlong_input();

    QTcpSocket socket_;
    protocol::LineReader reader_;
    std::string host_;
    quint16 port_ = broker_port;
    bool busy_ = false;
};

using HostLookup = std::function<std::optional<QHostAddress>(const std::string& host)>;

// The host's first IPv4 address, from the system resolver while events are served; an address
// written as digits is taken as it stands.
std::optional<QHostAddress> ipv4_address_of(const std::string& host);

// A plain TCP connect within timeout_ms, counted once the host name is resolved; nothing is sent.
bool probe_port(const std::string& host, quint16 port, int timeout_ms = 1500,
                const HostLookup& lookup = ipv4_address_of);

} // namespace quorvin::signalling
