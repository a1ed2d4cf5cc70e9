// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Settings of the repeater: defaults, then the [repeater] section of an INI file given
// with --config, then command-line flags.

#include "service/config_error.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvin::config {
class IniFile;
}

namespace quorvin::repeater {

struct RepeaterConfig {
    std::string listen_address = "0.0.0.0";
    std::uint16_t viewer_port = 5901;
    std::uint16_t server_port = 5500;
    // A new connection must send its 250-byte ID block within this time.
    int handshake_seconds = 5;
    // How long a party may wait for its partner.
    int unpaired_wait_seconds = 900;
    int max_connections = 12000;
    int max_connections_per_address = 32;
    // ID blocks per address and minute that find no waiting partner (or a duplicate),
    // so that a waiting number cannot be found by trying.
    int max_unmatched_ids_per_minute = 30;
    // What a waiting party may send before it is paired; more closes it.
    int waiting_buffer_bytes = 65536;
    // After one side closes, how long data still owed to the other side may take.
    int close_linger_seconds = 5;
    // PORT or HOST:PORT of the metrics listener; empty: none.
    std::string metrics_listen;
};

// A setting that cannot be used (exit_config_error).
using ConfigError = service::ConfigError;

// Arguments the program does not take (exit_usage_error).
class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct RepeaterInvocation {
    RepeaterConfig config;
    bool help = false;
    // --check-config: read the settings and end, for a unit's ExecStartPre.
    bool check_only = false;
};

// `arguments` excludes the program name. Throws ConfigError or UsageError.
RepeaterInvocation repeater_invocation(const std::vector<std::string>& arguments);
// Throws ConfigError, also for a section or key it does not know.
RepeaterConfig config_from_ini(const config::IniFile& ini, RepeaterConfig base = {});
std::string repeater_help_text();

} // namespace quorvin::repeater
