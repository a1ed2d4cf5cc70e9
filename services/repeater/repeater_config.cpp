// SPDX-License-Identifier: GPL-2.0-or-later
#include "repeater_config.h"

#include "service/setting_values.h"
#include "config/ini_file.h"

namespace quorvin::repeater {

using config::IniFile;

namespace {

// Ties the repeater's settings to one table, from which the INI reader, the flag reader, the list
// of accepted flags and the help text take their names, limits and field access. Values build up
// in order: the defaults of RepeaterConfig, then the file if the command line names one, then the
// flags, so a later source overrides an earlier one.
constexpr const char* section = "repeater";

// Setting names as the INI file spells them; flags are the same with "--" and dashes.
const service::Setters<RepeaterConfig>& setters()
{
    using service::whole_number;
    using C = RepeaterConfig;
    // Built on first use and shared from then on. A row joins a name and its help text to code
    // that writes and reads one field. Number rows carry their limits too: a pair takes two
    // connections, hence the lower bound of 2 on max_connections.
    static const service::Setters<RepeaterConfig> table = {
        {"listen_address", "address to listen on", service::nonempty_text(&C::listen_address)},
        {"viewer_port", "port for viewers; 0 lets the system choose", whole_number(&C::viewer_port, 0, 65535)},
        {"server_port", "port for servers; 0 lets the system choose", whole_number(&C::server_port, 0, 65535)},
        {"handshake_seconds", "time a new connection has to send its ID block",
         whole_number(&C::handshake_seconds, 1, 3600)},
        {"unpaired_wait_seconds", "time a party may wait for its partner",
         whole_number(&C::unpaired_wait_seconds, 1, 86400)},
        {"max_connections", "connections in all", whole_number(&C::max_connections, 2, 1'000'000)},
        {"max_connections_per_address", "connections from one address",
         whole_number(&C::max_connections_per_address, 1, 1'000'000)},
        {"max_unmatched_ids_per_minute",
         "ID blocks from one address per minute that find no waiting partner or a duplicate",
         whole_number(&C::max_unmatched_ids_per_minute, 1, 1'000'000)},
        {"waiting_buffer_bytes", "bytes a waiting party may send before pairing",
         whole_number(&C::waiting_buffer_bytes, 0, 16 * 1024 * 1024)},
        {"close_linger_seconds", "time to deliver what is owed after one side closes",
         whole_number(&C::close_linger_seconds, 0, 600)},
        {"metrics_listen",
         "PORT or HOST:PORT (PORT alone: 127.0.0.1) for Prometheus metrics over HTTP (GET /metrics); none when "
         "empty",
         {[](C& c, const std::string& name, const std::string& value) {
              // The check's result is not used, so a bad value can only be turned away by an
              // exception, which leaves the old value in place.
              service::check_metrics_setting(name, value);
              c.metrics_listen = value;
          },
          [](const C& c) { return c.metrics_listen; }}},
    };
    return table;
}

} // namespace

RepeaterConfig config_from_ini(const IniFile& ini, RepeaterConfig base)
{
    return service::settings_from_ini(ini, section, setters(), std::move(base));
}

RepeaterConfig repeater_config(const service::CommandLine& line)
{
    RepeaterConfig config;
    if (!line.config_path.empty())
        config = config_from_ini(service::settings_file(line.config_path), config);
    // Flags start from the file's result: with viewer_port = 6000 in the file and --viewer-port
    // 7000 on the command line, the port is 7000.
    return service::settings_from_flags(line.settings, setters(), std::move(config));
}

const service::CommandLineRules& repeater_command_line_rules()
{
    static const service::CommandLineRules rules{false, service::setting_list(setters())};
    return rules;
}

service::ServiceHelp repeater_help()
{
    service::ServiceHelp help;
    help.program = "quorvin-repeater";
    help.summary = "Joins a VNC viewer and a VNC server that present the same number (\"ID:digits\" in a "
                   "250-byte block), then relays bytes both ways until either side closes.";
    // The table's getters read a default-built RepeaterConfig here, so the help is based on the
    // struct's defaults, not on the settings in use.
    help.sections = {{section, service::settings_help(setters(), RepeaterConfig{})}};
    return help;
}

} // namespace quorvin::repeater
