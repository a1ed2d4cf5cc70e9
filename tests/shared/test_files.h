// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Whole files as text, and temporary folders, for the tests.

#include <string>

namespace harness {

// The file's bytes; empty when it cannot be read.
std::string read_text_file(const std::string& path);
// Replaces the file with `text`, making the folders above it; throws when it cannot be written.
void write_text_file(const std::string& path, const std::string& text);
// The same, made executable (a script a test stands in with).
void write_program_file(const std::string& path, const std::string& text);
// A new empty folder /tmp/<stem>-XXXXXX.
std::string temporary_folder(const std::string& stem);

} // namespace harness
