// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// quorvin-web's series, every one made before the listener starts.

#include "service/metrics.h"
#include "web_core.h"

#include <map>

namespace quorvin::web {

// How a session that was admitted ended.
enum class Outcome {
    joined,
    nobody_answered,
    broker_failed,
    repeater_failed,
    version_refused,
    page_broke_rule,
    page_left
};

struct WebMetrics {
    WebMetrics();
    service::Metrics registry;
    service::Metrics::Value connections;
    service::Metrics::Value connection_refusals;
    service::Metrics::Value pages_served;
    service::Metrics::Value sessions_open;
    service::Metrics::Value relayed_to_repeater;
    service::Metrics::Value relayed_to_page;
    service::Metrics::Value guessing_limits_reached;
    service::Metrics::Value service_guessing_limits_reached;
    std::map<Refusal, service::Metrics::Value> refusals;
    std::map<Outcome, service::Metrics::Value> outcomes;
};

} // namespace quorvin::web
