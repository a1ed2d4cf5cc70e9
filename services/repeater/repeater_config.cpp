// SPDX-License-Identifier: GPL-2.0-or-later
#include "repeater_config.h"

#include "service/metrics.h"
#include "service/setting_names.h"
#include "service/setting_values.h"
#include "config/ini_file.h"

#include <functional>
#include <map>

namespace quorvin::repeater {

using config::IniFile;

namespace {

constexpr const char* section = "repeater";

using Setter = service::Setter<RepeaterConfig>;

Setter port(std::uint16_t RepeaterConfig::*field)
{
    return [field](RepeaterConfig& c, const std::string& n, const std::string& v) {
        c.*field = static_cast<std::uint16_t>(service::whole_number_setting(n, v, 0, 65535));
    };
}

Setter count(int RepeaterConfig::*field, long long low, long long high)
{
    return [=](RepeaterConfig& c, const std::string& n, const std::string& v) {
        c.*field = static_cast<int>(service::whole_number_setting(n, v, low, high));
    };
}

// Setting names as the INI file spells them; flags are the same with "--" and dashes.
const service::Setters<RepeaterConfig>& setters()
{
    static const service::Setters<RepeaterConfig> table = {
        {"listen_address",
         [](RepeaterConfig& c, const std::string& n, const std::string& v) {
             if (v.empty())
                 throw ConfigError(n + " must not be empty");
             c.listen_address = v;
         }},
        {"metrics_listen",
         [](RepeaterConfig& c, const std::string& n, const std::string& v) {
             service::check_metrics_setting(n, v);
             c.metrics_listen = v;
         }},
        {"viewer_port", port(&RepeaterConfig::viewer_port)},
        {"server_port", port(&RepeaterConfig::server_port)},
        {"handshake_seconds", count(&RepeaterConfig::handshake_seconds, 1, 3600)},
        {"unpaired_wait_seconds", count(&RepeaterConfig::unpaired_wait_seconds, 1, 86400)},
        {"max_connections", count(&RepeaterConfig::max_connections, 2, 1'000'000)},
        {"max_connections_per_address", count(&RepeaterConfig::max_connections_per_address, 1, 1'000'000)},
        {"max_unmatched_ids_per_minute", count(&RepeaterConfig::max_unmatched_ids_per_minute, 1, 1'000'000)},
        {"waiting_buffer_bytes", count(&RepeaterConfig::waiting_buffer_bytes, 0, 16 * 1024 * 1024)},
        {"close_linger_seconds", count(&RepeaterConfig::close_linger_seconds, 0, 600)},
    };
    return table;
}

std::vector<std::string> setting_list() { return service::setting_list(setters()); }

std::string flag_of_setting(std::string name)
{
    for (char& c : name)
        if (c == '_')
            c = '-';
    return "--" + name;
}

std::string setting_of_flag(const std::string& flag)
{
    std::string name = flag.substr(2);
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
}

std::string unknown_flag_hint(const std::string& flag)
{
    const auto nearest = service::nearest_name(setting_of_flag(flag), setting_list());
    return nearest ? "; did you mean " + flag_of_setting(*nearest) + "?" : "";
}

} // namespace

RepeaterConfig config_from_ini(const IniFile& ini, RepeaterConfig base)
{
    return service::settings_from_ini(ini, section, setters(), std::move(base));
}

RepeaterInvocation repeater_invocation(const std::vector<std::string>& arguments)
{
    RepeaterInvocation invocation;
    std::string config_path;
    std::vector<std::pair<std::string, std::string>> flags;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        if (flag == "--help" || flag == "-h") {
            invocation.help = true;
            return invocation;
        }
        if (flag == "--check-config") {
            invocation.check_only = true;
            continue;
        }
        if (!flag.starts_with("--"))
            throw UsageError("unexpected argument: " + flag);
        std::string value;
        std::string name = flag;
        if (const auto equals = flag.find('='); equals != std::string::npos) {
            name = flag.substr(0, equals);
            value = flag.substr(equals + 1);
        } else {
            if (i + 1 >= arguments.size())
                throw UsageError(flag + " needs a value");
            value = arguments[++i];
        }
        if (name == "--config")
            config_path = value;
        else if (setters().contains(setting_of_flag(name)))
            flags.emplace_back(setting_of_flag(name), value);
        else
            throw UsageError("unknown option " + name + unknown_flag_hint(name));
    }
    if (!config_path.empty()) {
        IniFile ini;
        try {
            ini = IniFile::load(config_path);
        } catch (const std::exception& error) {
            throw ConfigError("cannot read " + config_path + ": " + error.what());
        }
        invocation.config = config_from_ini(ini, invocation.config);
    }
    for (const auto& [name, value] : flags)
        setters().at(name)(invocation.config, flag_of_setting(name), value);
    return invocation;
}

std::string repeater_help_text()
{
    return "usage: quorvin-repeater [--check-config] [--config FILE] [--SETTING VALUE ...]\n"
           "Joins a VNC viewer and a VNC server that present the same number (\"ID:digits\"\n"
           "in a 250-byte block), then relays bytes both ways until either side closes.\n"
           "Settings (INI section [repeater] of FILE, or flags with dashes, e.g. --viewer-port):\n"
           "  listen_address               address to listen on (0.0.0.0)\n"
           "  viewer_port                  port for viewers; 0 lets the system choose (5901)\n"
           "  server_port                  port for servers; 0 lets the system choose (5500)\n"
           "  handshake_seconds            time a new connection has to send its ID block (5)\n"
           "  unpaired_wait_seconds        time a party may wait for its partner (900)\n"
           "  max_connections              connections in all (12000)\n"
           "  max_connections_per_address  connections from one address (32)\n"
           "  max_unmatched_ids_per_minute ID blocks from one address per minute that find no\n"
           "                               waiting partner or a duplicate (30)\n"
           "  waiting_buffer_bytes         bytes a waiting party may send before pairing (65536)\n"
           "  close_linger_seconds         time to deliver what is owed after one side closes (5)\n"
           "  metrics_listen               PORT or HOST:PORT (PORT alone: 127.0.0.1) for Prometheus\n"
           "                               metrics over HTTP (GET /metrics); none when empty\n"
           "Flags override the file; unknown sections, keys and flags are refused with the\n"
           "nearest known name. --check-config reads the settings and ends.\n"
           "Exit status: 0 after SIGTERM or a good check; 78 when a setting or the file\n"
           "cannot be used; 1 when the start or the run failed otherwise (an address in\n"
           "use); 2 for arguments it does not take.\n"
           "Logs go to standard error; SIGTERM or SIGINT stops it.\n";
}

} // namespace quorvin::repeater
