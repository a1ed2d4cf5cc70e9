// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A broker serving on an ephemeral loopback port in a thread of the test, and clients for it.

#include "broker_service.h"
#include "broker_test_client.h"

#include <memory>
#include <thread>

ToolKeys development_tool_keys();
// The development key pair and cipher values, with limits small enough to reach in a test.
quorvin::broker::BrokerConfig small_test_config();

class InProcessBroker {
public:
    explicit InProcessBroker(quorvin::broker::BrokerConfig config = small_test_config());
    ~InProcessBroker();

    std::uint16_t port() const { return service_.port(); }
    std::unique_ptr<BrokerTestClient> raw_client(const std::string& source = "127.0.0.1") const;
    // Connected, session key sent.
    std::unique_ptr<BrokerTestClient> keyed_client(const std::string& source = "127.0.0.1") const;
    // Waits until the broker's metrics hold `line` (for example "quorvin_broker_numbers_waiting 0"):
    // what one connection sent without a reply has then been acted on, before another connection
    // is let in. False after a generous deadline.
    bool metrics_show(const std::string& line) const;

private:
    quorvin::broker::BrokerService service_;
    std::thread thread_;
};
