// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// One worker's event loop around BrokerCore: non-blocking sockets, one read per ready
// connection per turn, unread replies bounded by max_output_bytes, relays from the registry.

#include "broker_core.h"
#include "broker_metrics.h"

#include "net/event_loop.h"
#include "net/listen.h"
#include "net/unique_fd.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace quorvin::broker {

class BrokerServer {
public:
    // Listens at once on the configured address, or on `port` when it is not 0 (the port of the
    // process's first worker); with `share_port` the other workers may listen there too.
    // Adds its counts to `metrics` when given. Throws std::runtime_error when the address cannot
    // be bound.
    BrokerServer(BrokerConfig config, crypto::RsaPrivateKey key, Registry& registry, ConnectionCounts& counts,
                 bool share_port = false, std::uint16_t port = 0, BrokerMetrics* metrics = nullptr);
    ~BrokerServer() = default;
    BrokerServer(const BrokerServer&) = delete;
    BrokerServer& operator=(const BrokerServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Serves until stop() is called or `fd` (the stop signals' descriptor) becomes readable.
    void run();
    // Safe from another thread and from a signal handler.
    void stop();
    // Call before run().
    void stop_when_readable(int fd);

    const BrokerCore& core() const { return core_; }

private:
    struct Client {
        net::UniqueFd fd;
        ConnectionId id = 0;
        std::string output;
        bool watching_output = false;
    };

    void accept_clients(int listener);
    void serve(ConnectionId id, net::Readiness ready);
    void read_from(Client& client);
    void apply(const Effects& effects);
    void queue(ConnectionId id, const std::string& wire);
    void flush(Client& client);
    void watch_output(Client& client, bool on);
    void close_client(ConnectionId id);
    void close_overdue();
    void count(service::Metrics::Value BrokerMetrics::*value);

    BrokerCore core_;
    BrokerMetrics* metrics_;
    BrokerMetrics::Published published_;
    net::Listeners listeners_; // one a listening address
    net::EventLoop loop_;
    net::UniqueFd wake_;
    bool stopping_ = false;
    std::uint16_t port_ = 0;
    std::unordered_map<ConnectionId, Client> clients_;
};

} // namespace quorvin::broker
