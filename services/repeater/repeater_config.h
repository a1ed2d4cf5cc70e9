// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Settings of the repeater: defaults, then the [repeater] section of an INI file given
// with --config, then flags of the command line.

#include "service/command_line.h"
#include "service/config_error.h"
#include "service/service_help.h"

#include <cstdint>
#include <string>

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

// The settings of the file the command line names, then of its flags. Throws ConfigError, also
// for a section or key it does not know.
RepeaterConfig repeater_config(const service::CommandLine& line);
// Throws ConfigError, also for a section or key it does not know.
RepeaterConfig config_from_ini(const config::IniFile& ini, RepeaterConfig base = {});
const service::CommandLineRules& repeater_command_line_rules();
service::ServiceHelp repeater_help();

} // namespace quorvin::repeater
