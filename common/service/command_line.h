// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The command line every service takes, spelled and refused the same way by each:
// --config FILE, --check-config, --help, --version and, where a service allows it, a setting as
// a flag (--viewer-port 5901 sets viewer_port).

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvin::service {

// Arguments the program does not take (exit_usage_error).
class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct CommandLineRules {
    // A service whose file holds what it cannot run without (keys, cipher values) needs one.
    bool config_required = true;
    // Settings a flag may set, named as the file names them; empty: settings come from the file alone.
    std::vector<std::string> setting_flags;
};

struct CommandLine {
    enum class Action { serve, check, help, version };
    Action action = Action::serve;
    std::string config_path; // empty: no file given
    // Settings given as flags, in their order, named as the file names them.
    std::vector<std::pair<std::string, std::string>> settings;
};

// `arguments` excludes the program name. --help and --version end the reading where they stand.
// Throws UsageError.
CommandLine read_command_line(const std::vector<std::string>& arguments, const CommandLineRules& rules);

// "viewer_port" is set by "--viewer-port".
std::string flag_of_setting(const std::string& setting);

} // namespace quorvin::service
