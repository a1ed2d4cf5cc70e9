// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The broker's configuration as a start takes it: the file, and the files it names read.

#include "broker_config.h"

#include <string>

namespace quorvin::broker {

// Throws service::ConfigError naming the setting when the file, the private key or, with Redis,
// the registry's secret or password file cannot be used.
BrokerConfig checked_broker_config(const std::string& path);

} // namespace quorvin::broker
