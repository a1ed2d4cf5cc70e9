// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Shell commands of the tests: the programs they drive (xdotool, ImageMagick, dpkg, ...).

#include <string>

namespace harness {

// Whether the shell finds the program.
bool on_path(const std::string& program);
int run(const std::string& command);
// Single quotes around a text that holds none.
std::string quoted(const std::string& text);

struct CommandResult {
    int status = -1; // as pclose gives it
    std::string output;
};
// The command's exit status and all of its standard output.
CommandResult run_with_output(const std::string& command);
// The program's standard output, with the trailing line end removed.
std::string command_output(const std::string& command);

} // namespace harness
