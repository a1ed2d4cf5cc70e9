// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Reading a service's settings: each name has a setter that checks its text and stores it, and a
// file's section and the flags are read through that table, so that every service refuses the same
// way; the same table gives the help its lines.

#include "config/ini_file.h"
#include "service/config_error.h"
#include "service/command_line.h"
#include "service/service_help.h"
#include "service/setting_names.h"

#include <functional>
#include <string>
#include <vector>

namespace quorvin::service {

// The file a command line names, read; throws ConfigError naming it when it cannot be.
config::IniFile settings_file(const std::string& path);

// The whole number `text` within [low, high]; throws ConfigError naming the setting otherwise.
long long whole_number_setting(const std::string& name, const std::string& text, long long low, long long high);

// Throws ConfigError unless `value` is empty or a metrics address (PORT or HOST:PORT).
void check_metrics_setting(const std::string& name, const std::string& value);

template <class Config>
using Setter = std::function<void(Config&, const std::string& name, const std::string& value)>;

// How one setting is read, and shown in the help.
template <class Config>
struct SettingAccess {
    Setter<Config> set;
    // The setting's value as the file would write it; null: the help shows no default.
    std::function<std::string(const Config&)> shown;
};

template <class Config>
struct Setting {
    std::string name;
    std::string description;
    SettingAccess<Config> access;
};

// A whole number within [low, high].
template <class Config, class Field>
SettingAccess<Config> whole_number(Field Config::*field, long long low, long long high)
{
    return {[=](Config& c, const std::string& name, const std::string& value) {
                c.*field = static_cast<Field>(whole_number_setting(name, value, low, high));
            },
            [=](const Config& c) { return std::to_string(c.*field); }};
}

// Any text but an empty one.
template <class Config>
SettingAccess<Config> nonempty_text(std::string Config::*field)
{
    return {[=](Config& c, const std::string& name, const std::string& value) {
                if (value.empty())
                    throw ConfigError(name + " must not be empty");
                c.*field = value;
            },
            [=](const Config& c) { return c.*field; }};
}

// A setting of a part of the configuration (its limits, say), read into that part.
template <class Config, class Part>
SettingAccess<Config> within(Part Config::*part, SettingAccess<Part> access)
{
    return {[=](Config& c, const std::string& name, const std::string& value) { access.set(c.*part, name, value); },
            [=](const Config& c) { return access.shown ? access.shown(c.*part) : std::string(); }};
}

// In the order the help lists them.
template <class Config>
using Setters = std::vector<Setting<Config>>;

template <class Config>
std::vector<std::string> setting_list(const Setters<Config>& setters)
{
    std::vector<std::string> names;
    for (const Setting<Config>& setting : setters)
        names.push_back(setting.name);
    return names;
}

// The help's lines of `setters`, with the values of `defaults`.
template <class Config>
std::vector<SettingHelp> settings_help(const Setters<Config>& setters, const Config& defaults)
{
    std::vector<SettingHelp> lines;
    for (const Setting<Config>& setting : setters)
        lines.push_back(
            {setting.name, setting.access.shown ? setting.access.shown(defaults) : "", setting.description});
    return lines;
}

// Settings given as flags over `base`, each named by its flag; the caller's table knows them all.
template <class Config>
Config settings_from_flags(const std::vector<std::pair<std::string, std::string>>& flags,
                           const Setters<Config>& setters, Config base)
{
    for (const auto& [name, value] : flags)
        for (const Setting<Config>& setting : setters)
            if (setting.name == name)
                setting.access.set(base, flag_of_setting(name), value);
    return base;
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
    for (const Setting<Config>& setting : setters)
        if (const auto value = ini.value(section, setting.name))
            setting.access.set(base, "[" + section + "] " + setting.name, *value);
    return base;
}

} // namespace quorvin::service
