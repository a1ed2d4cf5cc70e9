// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The broker process: its workers (one thread and one event loop each, all listening on the same
// address), the registry they share and their connection counts.

#include "broker_server.h"
#include "memory_registry.h"
#include "registry_health.h"

#include <memory>
#include <vector>

namespace quorvin::broker {

class BrokerService {
public:
    // Listens, loads the private key once per worker and reaches the registry; throws
    // std::runtime_error when one of them fails.
    explicit BrokerService(const BrokerConfig& config);
    ~BrokerService();
    BrokerService(const BrokerService&) = delete;
    BrokerService& operator=(const BrokerService&) = delete;

    std::uint16_t port() const { return workers_.front()->port(); }
    const BrokerConfig& config() const { return workers_.front()->core().config(); }
    // Serves until stop() is called; throws when a worker fails.
    void run();
    // Safe from other threads and from a signal handler.
    void stop();
    // Every worker stops once `fd` (the stop signals' descriptor) becomes readable; call before run().
    void stop_when_readable(int fd);
    const service::Metrics& metrics() const { return metrics_.metrics(); }

private:
    OutageLog outage_log_;
    ConnectionCounts counts_;
    BrokerMetrics metrics_;
    std::unique_ptr<MemoryRegistry> memory_;
    std::vector<std::unique_ptr<Registry>> registries_;
    std::vector<std::unique_ptr<BrokerServer>> workers_; // last: their cores refer to the members above
};

} // namespace quorvin::broker
