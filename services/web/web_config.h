// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Settings of quorvin-web: the [web] section of the file given with --config.

#include "protocol/line_cipher.h"
#include "service/command_line.h"
#include "service/config_error.h"
#include "service/log.h"
#include "service/service_help.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvin::config {
class IniFile;
}

namespace quorvin::web {

struct WebLimits {
    int max_sessions = 200;
    int max_sessions_per_address = 4;
    int max_connections = 2000;
    int max_connections_per_address = 32;
    // Sessions of one client address per minute on which nobody answered (a mistyped or guessed
    // number), and of all addresses together: the broker and the repeater see only this service's
    // address, so the service keeps these itself.
    int unanswered_numbers_per_minute = 10;
    int service_unanswered_numbers_per_minute = 120;
    // TLS handshake and the HTTP request of a new connection.
    int handshake_seconds = 10;
    // From the number to the other side's greeting: after it, nobody answered.
    int join_wait_seconds = 30;
    // The broker's answer to the connect request.
    int broker_seconds = 10;
};

struct WebConfig {
    std::string listen_host = "0.0.0.0";
    std::uint16_t listen_port = 8443;
    std::string certificate_file;
    std::string key_file;
    std::string page_folder;
    // An admin kit's brand.ini and pictures; empty: the built-in look.
    std::string brand_folder;
    // Reverse proxies (addresses) whose X-Forwarded-For names the client: staff sign in at the
    // operator's proxy, and the limits per client address still see each client.
    std::vector<std::string> trusted_proxies;
    std::string broker_host;
    std::uint16_t broker_port = 5555;
    std::string broker_public_key_file;
    std::string broker_public_key; // the file's text
    std::string default_cipher_key;
    protocol::CipherParams cipher;
    std::uint16_t repeater_viewer_port = 5901;
    // The version this service gives in the admin connect request, as an admin kit of this build.
    std::string version;
    WebLimits limits;
    std::string metrics_listen;
    service::LogLevel log_level = service::LogLevel::info;
};

using ConfigError = service::ConfigError;

// The settings of the file the command line names; `page_folder` is where the installation keeps
// the page. Throws ConfigError.
WebConfig web_config(const service::CommandLine& line, const std::string& page_folder);
// Throws ConfigError, also for a section or key it does not know and for a missing required key.
WebConfig config_from_ini(const config::IniFile& ini, WebConfig base = {});
const service::CommandLineRules& web_command_line_rules();
service::ServiceHelp web_help(const std::string& page_folder);

} // namespace quorvin::web
