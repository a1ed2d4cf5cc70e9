#include "core/install_config.h"

#include "support/ini_file.h"

#include <stdexcept>

namespace quorvin::core {

using support::IniFile;

namespace {

std::string required(const IniFile& ini, const char* key)
{
    auto value = ini.value("install", key);
    if (!value || value->empty())
        throw std::runtime_error(std::string("installation file: [install] ") + key + " is missing");
    return *value;
}

InstallConfig from_ini(const IniFile& ini)
{
    InstallConfig config;
    config.default_broker_host = ini.text("install", "default_broker_host");
    config.fallback_broker_host = ini.text("install", "fallback_broker_host");
    config.product_web_address = ini.text("install", "product_web_address");
    config.xquartz_download_page = ini.text("install", "xquartz_download_page");
    config.hosted_repeater_suffix = ini.text("install", "hosted_repeater_suffix");
    config.broker_public_key_file = ini.text("install", "broker_public_key_file");
    config.cipher.step_order = required(ini, "cipher_step_order");
    try {
        config.default_cipher_key = std::to_string(std::stoi(required(ini, "default_cipher_key")));
        config.cipher.shift = static_cast<int>(ini.integer("install", "cipher_shift", 0));
        validate_cipher_params(config.default_cipher_key, config.cipher);
    } catch (const std::logic_error& e) {
        throw std::runtime_error(std::string("installation file: ") + e.what());
    }
    return config;
}

} // namespace

InstallConfig parse_install_config(const std::string& text)
{
    return from_ini(IniFile::parse(text));
}

InstallConfig load_install_config(const std::string& path)
{
    return from_ini(IniFile::load(path));
}

} // namespace quorvin::core
