// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A service's main: its command line read, then its help, its version, its check or its run,
// and every refusal turned into the exit status and the text that each service gives alike.

#include "service/command_line.h"
#include "service/service_help.h"

#include <functional>
#include <string>

namespace quorvin::service {

struct ServiceProgram {
    std::string name; // "quorvin-broker": the start of every message
    CommandLineRules rules;
    std::function<ServiceHelp()> help;
    // Reads the settings and the files they name as a start would; throws ConfigError.
    std::function<void(const CommandLine&)> check;
    // Runs until stopped and gives the exit status; throws ConfigError or another exception.
    std::function<int(const CommandLine&)> serve;
};

// Exit statuses as config_error.h names them; messages on standard error, "NAME: what".
int run_service(const ServiceProgram& program, int argc, char** argv);

} // namespace quorvin::service
