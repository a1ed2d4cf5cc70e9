#pragma once
// Single-threaded epoll loop around BrokerCore: non-blocking sockets, one read per ready
// connection per turn, unread replies bounded by max_output_bytes.

#include "broker_core.h"

#include "net/unique_fd.h"
#include "service/metrics.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quorvin::broker {

class BrokerServer {
public:
    // Listens at once; throws std::runtime_error when the address cannot be bound.
    BrokerServer(BrokerConfig config, support::RsaPrivateKey key);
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
    const service::Metrics& metrics() const { return metrics_; }

private:
    struct Client {
        net::UniqueFd fd;
        ConnectionId id = 0;
        std::string output;
        bool watching_output = false;
    };

    void accept_clients();
    void read_from(Client& client);
    void apply(const Effects& effects);
    void queue(ConnectionId id, const std::string& wire);
    void flush(Client& client);
    void watch_output(Client& client, bool on);
    void close_client(ConnectionId id);
    void close_overdue();
    void publish();

    // The series of the metrics; publish() copies the core's counts into them after each turn.
    struct Series {
        explicit Series(service::Metrics& metrics);
        service::Metrics::Value connections, open_connections, registrations, relays, bad_lines, guessing_limits,
            numbers_waiting, numbers_reserved, timeouts, errors, output_refusals;
        std::array<service::Metrics::Value, refusal_causes> refusals;
    };

    BrokerCore core_;
    service::Metrics metrics_;
    Series series_{metrics_};
    net::UniqueFd listener_;
    net::UniqueFd epoll_;
    net::UniqueFd wake_;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    std::unordered_map<int, ConnectionId> by_fd_;
    std::unordered_map<ConnectionId, Client> clients_;
};

} // namespace quorvin::broker
