// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The field rule of broker messages and the trimming the services' settings share with the tool,
// over byte strings. Positions count from 1; 0 means "not found".

#include <string>

namespace quorvin::protocol {

std::string extract_field(const std::string& text, char separator, int index);
int nth_separator_pos(int n, const std::string& text, char separator);
int nth_separator_pos_from_end(int n, const std::string& text, char separator);
std::string strip_char(std::string text, char c);
std::string trim_spaces(const std::string& text);

// Blanks become zeros, then zeros in front up to the width.
std::string zero_pad(std::string text, int width);
std::string ascii_upper(std::string text);

} // namespace quorvin::protocol
