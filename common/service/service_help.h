// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The text of a service's --help, laid out alike for every service: how to call it, what it
// does, every setting of its file with its default, and how it ends.

#include "service/command_line.h"
#include "service/setting_names.h"

#include <string>
#include <vector>

namespace quorvin::service {

struct SettingHelp {
    std::string name;
    std::string default_value; // as the file would write it; empty: no default
    std::string description;
};

struct SettingsSection {
    std::string name;
    std::vector<SettingHelp> settings;
};

struct ServiceHelp {
    std::string program;
    std::string summary; // what the service does, one paragraph
    std::vector<SettingsSection> sections;
    std::string notes; // a paragraph after the settings; may be empty
    // What --check-config reads as a start would.
    std::string check_reads = "the settings";
};

std::string help_text(const ServiceHelp& help, const CommandLineRules& rules);

// The names the sections hold, to refuse the ones they do not.
SettingNames setting_names(const std::vector<SettingsSection>& sections);

} // namespace quorvin::service
