// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The installation file quorvin.ini beside the program, section [install].

#include "protocol/line_cipher.h"

#include <string>

namespace quorvin::core {

struct InstallConfig {
    std::string default_broker_host;
    std::string fallback_broker_host;
    std::string default_cipher_key; // three decimal digits
    protocol::CipherParams cipher;
    std::string product_web_address;
    std::string xquartz_download_page;
    std::string hosted_repeater_suffix;
    std::string broker_public_key_file; // empty: the key built into the program
};

inline constexpr const char* install_file_name = "quorvin.ini";

// Throws std::runtime_error with a readable message when the file is missing, its cipher
// values are absent or not of the fixed form, or a host it names breaks the host rule.
InstallConfig load_install_config(const std::string& path);
InstallConfig parse_install_config(const std::string& text);

// The file of broker_public_key_file, beside the program unless absolute; empty for the built-in key.
std::string broker_public_key_path(const InstallConfig& config, const std::string& app_dir);

} // namespace quorvin::core
