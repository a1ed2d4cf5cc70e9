// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// quorvin-web's sockets: HTTPS for the page, one WebSocket per session, the broker dialogue and
// the bridge to the repeater, all on one event loop (Boost.Asio).

#include "page_files.h"
#include "web_config.h"
#include "web_core.h"
#include "web_metrics.h"

#include <cstdint>
#include <memory>

namespace quorvin::web {

class WebService {
public:
    // Reads the certificate, the key, the page and the broker's key, and listens. Throws ConfigError
    // for files that cannot be used, std::runtime_error when it cannot listen.
    explicit WebService(const WebConfig& config);
    ~WebService();
    std::uint16_t port() const;
    const service::Metrics& metrics() const;
    // Until SIGTERM or SIGINT.
    void run();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Loads the certificate and key as the service would; throws ConfigError (for --check-config).
void check_tls_files(const WebConfig& config);
// Reads the broker's key as the service would; throws ConfigError.
void check_broker_key(const WebConfig& config);

} // namespace quorvin::web
