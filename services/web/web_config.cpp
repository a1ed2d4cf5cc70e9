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

// Turns the settings file into a checked WebConfig. One table, setters(), ties each key to its
// help text, to the function that parses it and, for many keys, to one that shows its value; both
// the reading and the help text are made from it. config_from_ini() applies the table over a base
// of defaults, then lets require() judge the values together, and last reads the files that the
// settings name. Bad values surface as ConfigError with the key's name where the setter knows it.
constexpr const char* section = "web";

using service::SettingAccess;

// Borrows the parser of the metrics address, which takes the same PORT or HOST:PORT form, and
// turns its invalid_argument into the ConfigError that callers expect.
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
    // Checked now but stored as text; serve() in main.cpp hands that text to the metrics listener.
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
    // A value replaces the list that was there before rather than adding to it.
    c.trusted_proxies.clear();
    std::size_t start = 0;
    // The bound is <= so that the piece after a last comma is looked at too. For "a,b" the pieces
    // start at 0 and 2, and start then becomes 4, past the size of 3. A trailing comma leaves an
    // empty last piece, which is refused as no address.
    while (start <= v.size()) {
        // npos is the largest value, so min() turns "no more commas" into the end of the text.
        const std::size_t comma = std::min(v.find(',', start), v.size());
        const std::string address = protocol::trim_spaces(v.substr(start, comma - start));
        boost::system::error_code error;
        boost::asio::ip::make_address(address, error);
        if (error)
            throw ConfigError(n + " holds \"" + address + "\", which is not an IP address");
        // Stored in the library's own spelling, not as typed, because client_address() compares
        // addresses as plain text. An IPv6 address written in capitals or with its zeros spelled
        // out would otherwise not match.
        c.trusted_proxies.push_back(boost::asio::ip::make_address(address).to_string());
        start = comma + 1;
    }
}

const std::map<std::string, service::LogLevel>& log_levels()
{
    static const std::map<std::string, service::LogLevel> levels = {{"warning", service::LogLevel::warning},
                                                                    {"info", service::LogLevel::info},
                                                                    {"debug", service::LogLevel::debug}};
    return levels;
}

void set_log_level(WebConfig& c, const std::string& n, const std::string& v)
{
    const auto level = log_levels().find(v);
    if (level == log_levels().end())
        throw ConfigError(n + " must be warning, info or debug");
    c.log_level = level->second;
}

// Looks the name up backwards in the table that set_log_level() reads, so a shown level is also
// one that can be set. A level without a name there gives an empty text.
std::string shown_log_level(const WebConfig& c)
{
    for (const auto& [name, level] : log_levels())
        if (level == c.log_level)
            return name;
    return {};
}

std::string shown_listen(const WebConfig& c) { return c.listen_host + ":" + std::to_string(c.listen_port); }

// The space after the comma is harmless when the shown text is used as a setting, since
// set_trusted_proxies() trims each piece.
std::string shown_proxies(const WebConfig& c)
{
    std::string text;
    for (const std::string& address : c.trusted_proxies)
        text += (text.empty() ? "" : ", ") + address;
    return text;
}

// The limits sit one level down in WebConfig, while the table works on WebConfig; within() carries
// the access to a WebLimits field through the limits member.
SettingAccess<WebConfig> limit(int WebLimits::*field, long long low, long long high)
{
    return service::within(&WebConfig::limits, service::whole_number(field, low, high));
}

// A key added here becomes known to the reader and to the help at once. If it must be set,
// require() needs it as well.
const service::Setters<WebConfig>& setters()
{
    using service::nonempty_text;
    using service::whole_number;
    using C = WebConfig;
    // Built at the first call and shared from then on. The last part of a row is the setter
    // followed by the function that shows the value; nullptr stands where there is no such
    // function.
    static const service::Setters<WebConfig> table = {
        {"listen", "PORT or HOST:PORT for HTTPS (PORT alone: every address)", {set_listen, shown_listen}},
        {"certificate_file", "the certificate chain, PEM (required)", nonempty_text(&C::certificate_file)},
        {"key_file", "the certificate's key, PEM (required)", nonempty_text(&C::key_file)},
        {"page_folder", "the page's files", nonempty_text(&C::page_folder)},
        {"brand_folder", "an admin kit's brand.ini and pictures; none: the built-in look",
         nonempty_text(&C::brand_folder)},
        {"trusted_proxies",
         "addresses of reverse proxies (comma-separated) whose X-Forwarded-For names the client; none when empty",
         {set_trusted_proxies, shown_proxies}},
        {"broker_host", "the broker (required)", {set_broker_host, nullptr}},
        {"broker_port", "the broker's port", whole_number(&C::broker_port, 1, 65535)},
        {"broker_public_key_file", "the broker's public key, as the kits carry it (required)",
         nonempty_text(&C::broker_public_key_file)},
        {"default_cipher_key", "three digits (required)", nonempty_text(&C::default_cipher_key)},
        {"cipher_step_order",
         "three digits (required)",
         {[](C& c, const std::string&, const std::string& v) { c.cipher.step_order = v; }, nullptr}},
        {"cipher_shift",
         "these three must match the kits' quorvin.ini",
         {[](C& c, const std::string& n, const std::string& v) {
              // The range of 0 to 255 is enforced before the cast, so narrowing to int loses
              // nothing.
              c.cipher.shift = static_cast<int>(service::whole_number_setting(n, v, 0, 255));
          },
          nullptr}},
        {"repeater_viewer_port", "the repeaters' viewer port", whole_number(&C::repeater_viewer_port, 1, 65535)},
        {"max_sessions", "sessions in all", limit(&WebLimits::max_sessions, 1, 100'000)},
        {"max_sessions_per_address", "sessions of one client address",
         limit(&WebLimits::max_sessions_per_address, 1, 100'000)},
        {"max_connections", "connections in all", limit(&WebLimits::max_connections, 2, 1'000'000)},
        {"max_connections_per_address", "connections from one client address",
         limit(&WebLimits::max_connections_per_address, 1, 1'000'000)},
        {"unanswered_numbers_per_minute",
         "sessions of one client address per minute on which nobody answered; past it, its numbers are refused",
         limit(&WebLimits::unanswered_numbers_per_minute, 1, 100'000)},
        {"service_unanswered_numbers_per_minute", "the same for all addresses together",
         limit(&WebLimits::service_unanswered_numbers_per_minute, 1, 1'000'000)},
        {"handshake_seconds", "time for the TLS handshake and the request of a new connection",
         limit(&WebLimits::handshake_seconds, 1, 600)},
        {"join_wait_seconds", "time from the number to the other side's greeting",
         limit(&WebLimits::join_wait_seconds, 1, 3600)},
        {"broker_seconds", "time for the broker's answer", limit(&WebLimits::broker_seconds, 1, 600)},
        {"metrics_listen",
         "PORT or HOST:PORT (PORT alone: 127.0.0.1) for Prometheus metrics over HTTP (GET /metrics); none when "
         "empty",
         {set_metrics, [](const C& c) { return c.metrics_listen; }}},
        {"log_level", "warning, info or debug", {set_log_level, shown_log_level}},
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

// Holds the checks that no single setter can make: a key that is absent never reaches its setter,
// and some values are right or wrong only together. It therefore has to run after the whole
// section has been applied.
void require(const WebConfig& c)
{
    const std::pair<const char*, const std::string*> required[] = {
        {"certificate_file", &c.certificate_file},
        {"key_file", &c.key_file},
        {"broker_host", &c.broker_host},
        {"broker_public_key_file", &c.broker_public_key_file},
        {"default_cipher_key", &c.default_cipher_key},
    };
    // These fields start out empty in WebConfig, so an empty text means the key was not given. The
    // first one missing is the one reported.
    for (const auto& [name, value] : required)
        if (value->empty())
            throw ConfigError(std::string("[web] ") + name + " is required");
    try {
        // The key, the step order and the shift are judged as one set, whatever order the file
        // gives them in.
        protocol::validate_cipher_params(c.default_cipher_key, c.cipher);
    } catch (const std::invalid_argument& error) {
        throw ConfigError(std::string("[web] cipher values: ") + error.what());
    }
    // Defaults take part in this comparison: a file that sets max_sessions to 3 and leaves the
    // other key out is refused, because the default of 4 per address is greater.
    if (c.limits.max_sessions_per_address > c.limits.max_sessions)
        throw ConfigError("[web] max_sessions_per_address must not exceed max_sessions");
}

} // namespace

// The order matters: require() comes before the files are read, so an empty path is reported as a
// missing key and not as an unreadable file.
WebConfig config_from_ini(const IniFile& ini, WebConfig base)
{
    base = service::settings_from_ini(ini, section, setters(), std::move(base));
    require(base);
    // This text is kept in the config, unlike the two files below, so a session can use the key
    // without the file.
    base.broker_public_key = readable_file("[web] broker_public_key_file", base.broker_public_key_file);
    // The contents are dropped here; reading them shows only that the file is there and readable,
    // not that it holds a usable certificate or key.
    readable_file("[web] certificate_file", base.certificate_file);
    readable_file("[web] key_file", base.key_file);
    return base;
}

WebConfig web_config(const service::CommandLine& line, const std::string& page_folder)
{
    WebConfig config;
    // Set before the file is applied, so that the installation's folder is the default and a
    // page_folder key overrides it.
    config.page_folder = page_folder;
    return config_from_ini(service::settings_file(line.config_path), std::move(config));
}

// Default-constructed: this service adds no command line rules of its own. Being static, the
// object outlives the reference returned.
const service::CommandLineRules& web_command_line_rules()
{
    static const service::CommandLineRules rules;
    return rules;
}

service::ServiceHelp web_help(const std::string& page_folder)
{
    // Starts from the same base as web_config(), so the defaults the help shows are those that
    // apply when a key is left out.
    WebConfig defaults;
    defaults.page_folder = page_folder;
    service::ServiceHelp help;
    help.program = "quorvin-web";
    help.summary = "Serves the helper's page over HTTPS, does the admin side's broker dialogue for it and "
                   "bridges each page's enciphered tunnel to the repeater the broker named.";
    help.sections = {{section, service::settings_help(setters(), defaults)}};
    help.check_reads = "the settings and the files they name";
    return help;
}

} // namespace quorvin::web
