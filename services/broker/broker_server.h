#pragma once
// One worker's epoll loop around BrokerCore: non-blocking sockets, one read per ready
// connection per turn, unread replies bounded by max_output_bytes, relays from the registry.

#include "broker_core.h"

#include <cstdint>
#include <string>
#include <unordered_map>

class BrokerServer {
public:
    // Listens at once on the configured address, or on `port` when it is not 0 (the port of the
    // process's first worker); with `share_port` the other workers may listen there too.
    // Throws std::runtime_error when the address cannot be bound.
    BrokerServer(BrokerConfig config, RsaPrivateKey key, quorvin::broker::Registry& registry,
                 ConnectionCounts& counts, bool share_port = false, std::uint16_t port = 0);
    ~BrokerServer();
    BrokerServer(const BrokerServer&) = delete;
    BrokerServer& operator=(const BrokerServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Serves until stop() is called.
    void run();
    // Safe from another thread and from a signal handler.
    void stop();

    const BrokerCore& core() const { return core_; }

private:
    struct Client {
        int fd = -1;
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

    BrokerCore core_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int registry_fd_ = -1;
    std::uint16_t port_ = 0;
    std::unordered_map<int, ConnectionId> by_fd_;
    std::unordered_map<ConnectionId, Client> clients_;
};
