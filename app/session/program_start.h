// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Starting external programs.
//
// Children started without wait are reaped at the start of every later start, listing
// or kill, by their own numbers only: a finished one stays a zombie at most until the
// next call, and children that other code waits for (a QProcess, say) are never
// touched. No SIGCHLD handler is installed.

#include <string>
#include <vector>

namespace quorvin::session {

// directory may be empty; arguments_text is split by the word rule after the program
// path (double-quoted when directory + name holds a blank). A bare name is looked up on
// PATH. The child inherits environment, current directory and standard streams.
// Returns the child's process number; with wait, after it has ended.
// Throws std::runtime_error when the program cannot be found or started.
int run_program(const std::string& directory, const std::string& name, const std::string& arguments_text, bool wait);
// The program (first) and its arguments as run_program reads them.
std::vector<std::string> command_line_words(const std::string& directory, const std::string& name,
                                            const std::string& arguments_text);
// The same start with the argument list given word by word, so that no text has to
// survive the word rule.
int run_program_with_list(const std::string& directory, const std::string& name,
                          const std::vector<std::string>& arguments, bool wait);

// Collects the children started without wait that have ended.
void reap_finished_children();

} // namespace quorvin::session
