// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Reading a service's settings: each name has a setter that checks its text and stores it, and a
// file's section is read through that table, so that every service refuses the same way.

#include "config/ini_file.h"
#include "service/config_error.h"
#include "service/setting_names.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvin::service {

// The whole number `text` within [low, high]; throws ConfigError naming the setting otherwise.
long long whole_number_setting(const std::string& name, const std::string& text, long long low, long long high);

// Throws ConfigError unless `value` is empty or a metrics address (PORT or HOST:PORT).
void check_metrics_setting(const std::string& name, const std::string& value);

template <class Config>
using Setter = std::function<void(Config&, const std::string& name, const std::string& value)>;

template <class Config>
using Setters = std::map<std::string, Setter<Config>>;

template <class Config>
std::vector<std::string> setting_list(const Setters<Config>& setters)
{
    std::vector<std::string> names;
    for (const auto& entry : setters)
        names.push_back(entry.first);
    return names;
}

// Every setting of `section` that the file holds, over `base`; an unknown section or key is
// refused with the name it was probably meant to be.
template <class Config>
Config settings_from_ini(const config::IniFile& ini, const std::string& section, const Setters<Config>& setters,
                         Config base)
{
    try {
        refuse_unknown_names(ini.names(), {{section, setting_list(setters)}});
    } catch (const std::invalid_argument& error) {
        throw ConfigError(error.what());
    }
    for (const auto& [name, set] : setters)
        if (const auto value = ini.value(section, name))
            set(base, "[" + section + "] " + name, *value);
    return base;
}

} // namespace quorvin::service
