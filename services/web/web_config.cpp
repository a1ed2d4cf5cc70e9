// SPDX-License-Identifier: GPL-2.0-or-later
#include "web_config.h"

#include "protocol/field_rules.h"
#include "service/metrics.h"
#include "service/setting_names.h"
#include "service/setting_values.h"
#include "config/files.h"
#include "config/ini_file.h"
#include "protocol/field_text.h"

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <map>

namespace quorvin::web {

using config::IniFile;

namespace {

constexpr const char* section = "web";

using Setter = service::Setter<WebConfig>;

Setter text(std::string WebConfig::*field)
{
    return [field](WebConfig& c, const std::string& n, const std::string& v) {
        if (v.empty())
            throw ConfigError(n + " must not be empty");
        c.*field = v;
    };
}

Setter port(std::uint16_t WebConfig::*field, long long low)
{
    return [=](WebConfig& c, const std::string& n, const std::string& v) {
        c.*field = static_cast<std::uint16_t>(service::whole_number_setting(n, v, low, 65535));
    };
}

Setter limit(int WebLimits::*field, long long low, long long high)
{
    return [=](WebConfig& c, const std::string& n, const std::string& v) {
        c.limits.*field = static_cast<int>(service::whole_number_setting(n, v, low, high));
    };
}

void set_listen(WebConfig& c, const std::string& n, const std::string& v)
{
    try {
        const service::MetricsAddress address = service::metrics_address(n, v);
        c.listen_host = v.find(':') == std::string::npos ? "0.0.0.0" : address.host;
        c.listen_port = address.port;
    } catch (const std::invalid_argument& error) {
        throw ConfigError(error.what());
    }
}

void set_metrics(WebConfig& c, const std::string& n, const std::string& v)
{
    service::check_metrics_setting(n, v);
    c.metrics_listen = v;
}

void set_broker_host(WebConfig& c, const std::string& n, const std::string& v)
{
    if (!protocol::is_host_text(v))
        throw ConfigError(n + " is not a host name or address: \"" + v + "\"");
    c.broker_host = v;
}

void set_trusted_proxies(WebConfig& c, const std::string& n, const std::string& v)
{
    c.trusted_proxies.clear();
    std::size_t start = 0;
    while (start <= v.size()) {
        const std::size_t comma = std::min(v.find(',', start), v.size());
        const std::string address = protocol::trim_spaces(v.substr(start, comma - start));
        boost::system::error_code error;
        boost::asio::ip::make_address(address, error);
        if (error)
            throw ConfigError(n + " holds \"" + address + "\", which is not an IP address");
        c.trusted_proxies.push_back(boost::asio::ip::make_address(address).to_string());
        start = comma + 1;
    }
}

void set_log_level(WebConfig& c, const std::string& n, const std::string& v)
{
    static const std::map<std::string, service::LogLevel> levels = {{"warning", service::LogLevel::warning},
                                                                    {"info", service::LogLevel::info},
                                                                    {"debug", service::LogLevel::debug}};
    const auto level = levels.find(v);
    if (level == levels.end())
        throw ConfigError(n + " must be warning, info or debug");
    c.log_level = level->second;
}

const service::Setters<WebConfig>& setters()
{
    static const service::Setters<WebConfig> table = {
        {"listen", set_listen},
        {"certificate_file", text(&WebConfig::certificate_file)},
        {"key_file", text(&WebConfig::key_file)},
        {"page_folder", text(&WebConfig::page_folder)},
        {"brand_folder", text(&WebConfig::brand_folder)},
        {"trusted_proxies", set_trusted_proxies},
        {"broker_host", set_broker_host},
        {"broker_port", port(&WebConfig::broker_port, 1)},
        {"broker_public_key_file", text(&WebConfig::broker_public_key_file)},
        {"default_cipher_key", text(&WebConfig::default_cipher_key)},
        {"cipher_step_order", [](WebConfig& c, const std::string&, const std::string& v) { c.cipher.step_order = v; }},
        {"cipher_shift", [](WebConfig& c, const std::string& n,
                            const std::string& v) { c.cipher.shift = static_cast<int>(service::whole_number_setting(n, v, 0, 255)); }},
        {"repeater_viewer_port", port(&WebConfig::repeater_viewer_port, 1)},
        {"metrics_listen", set_metrics},
        {"log_level", set_log_level},
        {"max_sessions", limit(&WebLimits::max_sessions, 1, 100'000)},
        {"max_sessions_per_address", limit(&WebLimits::max_sessions_per_address, 1, 100'000)},
        {"max_connections", limit(&WebLimits::max_connections, 2, 1'000'000)},
        {"max_connections_per_address", limit(&WebLimits::max_connections_per_address, 1, 1'000'000)},
        {"unanswered_numbers_per_minute", limit(&WebLimits::unanswered_numbers_per_minute, 1, 100'000)},
        {"service_unanswered_numbers_per_minute",
         limit(&WebLimits::service_unanswered_numbers_per_minute, 1, 1'000'000)},
        {"handshake_seconds", limit(&WebLimits::handshake_seconds, 1, 600)},
        {"join_wait_seconds", limit(&WebLimits::join_wait_seconds, 1, 3600)},
        {"broker_seconds", limit(&WebLimits::broker_seconds, 1, 600)},
    };
    return table;
}

// A file a setting names must be there and readable now, not at the first session.
std::string readable_file(const std::string& name, const std::string& path)
{
    try {
        return config::read_whole_file(path);
    } catch (const std::exception& error) {
        throw ConfigError("cannot read " + name + " " + path + ": " + error.what());
    }
}

void require(const WebConfig& c)
{
    const std::pair<const char*, const std::string*> required[] = {
        {"certificate_file", &c.certificate_file},
        {"key_file", &c.key_file},
        {"broker_host", &c.broker_host},
        {"broker_public_key_file", &c.broker_public_key_file},
        {"default_cipher_key", &c.default_cipher_key},
    };
    for (const auto& [name, value] : required)
        if (value->empty())
            throw ConfigError(std::string("[web] ") + name + " is required");
    try {
        protocol::validate_cipher_params(c.default_cipher_key, c.cipher);
    } catch (const std::invalid_argument& error) {
        throw ConfigError(std::string("[web] cipher values: ") + error.what());
    }
    if (c.limits.max_sessions_per_address > c.limits.max_sessions)
        throw ConfigError("[web] max_sessions_per_address must not exceed max_sessions");
}

} // namespace

WebConfig config_from_ini(const IniFile& ini, WebConfig base)
{
    base = service::settings_from_ini(ini, section, setters(), std::move(base));
    require(base);
    base.broker_public_key = readable_file("[web] broker_public_key_file", base.broker_public_key_file);
    readable_file("[web] certificate_file", base.certificate_file);
    readable_file("[web] key_file", base.key_file);
    return base;
}

WebInvocation web_invocation(const std::vector<std::string>& arguments, const std::string& page_folder)
{
    WebInvocation invocation;
    invocation.config.page_folder = page_folder;
    std::string config_path;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        if (flag == "--help" || flag == "-h") {
            invocation.help = true;
            return invocation;
        }
        if (flag == "--check-config") {
            invocation.check_only = true;
        } else if (flag == "--config") {
            if (i + 1 >= arguments.size())
                throw UsageError(flag + " needs a value");
            config_path = arguments[++i];
        } else {
            throw UsageError("unexpected argument: " + flag);
        }
    }
    if (config_path.empty())
        throw UsageError("--config FILE is required");
    IniFile ini;
    try {
        ini = IniFile::load(config_path);
    } catch (const std::exception& error) {
        throw ConfigError("cannot read " + config_path + ": " + error.what());
    }
    invocation.config = config_from_ini(ini, invocation.config);
    return invocation;
}

std::string web_help_text()
{
    return "usage: quorvin-web --config FILE [--check-config]\n"
           "Serves the helper's page over HTTPS, does the admin side's broker dialogue for it and\n"
           "bridges each page's enciphered tunnel to the repeater the broker named.\n"
           "Settings (INI section [web] of FILE):\n"
           "  listen                       PORT or HOST:PORT for HTTPS (8443)\n"
           "  certificate_file, key_file   the certificate chain and its key, PEM (required)\n"
           "  page_folder                  the page's files (the installed page)\n"
           "  brand_folder                 an admin kit's brand.ini and pictures (none)\n"
           "  trusted_proxies              addresses of reverse proxies (comma-separated) whose\n"
           "                               X-Forwarded-For names the client (none)\n"
           "  broker_host, broker_port     the broker (required; 5555)\n"
           "  broker_public_key_file       the broker's public key, as the kits carry it (required)\n"
           "  default_cipher_key, cipher_step_order, cipher_shift   the kits' cipher values\n"
           "  repeater_viewer_port         the repeaters' viewer port (5901)\n"
           "  max_sessions (200), max_sessions_per_address (4), max_connections (2000),\n"
           "  max_connections_per_address (32)\n"
           "  unanswered_numbers_per_minute (10), service_unanswered_numbers_per_minute (120)\n"
           "                               sessions on which nobody answered, per client address\n"
           "                               and for all together; past them numbers are refused\n"
           "  handshake_seconds (10), join_wait_seconds (30), broker_seconds (10)\n"
           "  metrics_listen               PORT or HOST:PORT for Prometheus metrics (none)\n"
           "  log_level                    warning, info or debug (info)\n"
           "--check-config reads the settings and the files they name, and ends.\n"
           "Exit status: 0 after SIGTERM or a good check; 78 when a setting or a file cannot be\n"
           "used; 1 when the start or the run failed otherwise; 2 for arguments it does not take.\n";
}

} // namespace quorvin::web
