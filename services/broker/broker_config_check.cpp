// SPDX-License-Identifier: GPL-2.0-or-later
#include "broker_config_check.h"

#include "crypto/rsa_keys.h"
#include "registry_secret.h"
#include "service/config_error.h"

namespace quorvin::broker {

using crypto::RsaPrivateKey;
using service::ConfigError;

namespace {

// The files the configuration names, read as a start reads them.
void check_named_files(const BrokerConfig& config)
{
    // The key is built only to see whether it can be used and is dropped at once. The catch puts
    // the setting's name before the reason.
    try {
        RsaPrivateKey::from_file(config.private_key_file);
    } catch (const std::exception& e) {
        throw ConfigError("[broker] private_key_file: " + std::string(e.what()));
    }
    // With the memory registry the secret and password files are never opened, even when the
    // configuration names them.
    if (config.registry.kind != RegistrySettings::Kind::redis)
        return;
    registry_secret_text(config.registry.secret_file);
    if (!config.registry.password_file.empty()) {
        try {
            secret_file_text(config.registry.password_file, "[broker] registry_password_file");
        } catch (const std::runtime_error& e) {
            throw ConfigError(e.what());
        }
    }
}

} // namespace

// The result still carries the files' paths, not their contents, so a start reads them again.
BrokerConfig checked_broker_config(const std::string& path)
{
    const BrokerConfig config = load_broker_config(path);
    check_named_files(config);
    return config;
}

} // namespace quorvin::broker
