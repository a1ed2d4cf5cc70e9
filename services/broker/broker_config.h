// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The broker's configuration file: [broker] for what it serves, [limits] for what it tolerates.

#include "protocol/line_cipher.h"
#include "service/log.h"
#include "service/service_help.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvin::broker {

struct BrokerLimits {
    std::size_t max_line_bytes = 64 * 1024;
    std::size_t max_output_bytes = 256 * 1024;
    std::size_t max_connections = 10000;
    std::size_t max_connections_per_address = 64;
    std::chrono::seconds idle_timeout{1200};
    std::chrono::seconds session_key_timeout{30};
    std::chrono::seconds reserve_time{1800};
    std::size_t max_reserved_numbers = 100000;
    int unknown_repeater_sets_per_minute = 10;
    // Across all addresses and brokers: many addresses together may not guess faster than this.
    int service_unknown_repeater_sets_per_minute = 120;
    int max_bad_lines = 16;
};

using service::LogLevel;

// Where the numbers live: this process's memory, or a Redis server that several brokers share.
struct RegistrySettings {
    enum class Kind { memory, redis };
    Kind kind = Kind::memory;
    std::string host;
    std::uint16_t port = 6379;
    int database = 0;
    std::string password_file; // empty: no password
    std::string secret_file;   // the key of the hashes that stand for numbers in Redis
    std::string instance;      // this broker's name among those sharing the registry
};

inline constexpr int max_workers = 256;

struct BrokerConfig {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 5555;
    std::string private_key_file;
    std::string default_cipher_key;
    protocol::CipherParams cipher;
    std::vector<std::string> repeaters;
    // A loopback repeater while listening beyond loopback, said on purpose (all admin sides here).
    bool allow_loopback_repeaters = false;
    std::string minimum_version;
    LogLevel log_level = LogLevel::info;
    int workers = 1;
    RegistrySettings registry;
    std::string metrics_listen; // empty: no metrics listener
    BrokerLimits limits;
};

// Throw service::ConfigError naming the file, section and key that is missing, unknown or wrong.
BrokerConfig load_broker_config(const std::string& path);
BrokerConfig parse_broker_config(const std::string& text, const std::string& base_dir);

// Host and port of "host:port" or "[v6]:port"; throws std::invalid_argument.
std::pair<std::string, std::uint16_t> host_and_port(const std::string& listen);

// "memory" or "redis://HOST:PORT[/DB]"; throws std::invalid_argument, also for a password in it.
RegistrySettings registry_of_text(const std::string& text);
// The text of a file that holds a secret, without a trailing line end; throws std::runtime_error.
std::string secret_file_text(const std::string& path, const std::string& what);

service::ServiceHelp broker_help();

} // namespace quorvin::broker
