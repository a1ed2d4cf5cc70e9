// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Text helpers over byte strings that only the tool needs (the field rule is protocol/field_text.h).

#include <string>

namespace quorvin::support {

std::string remove_char(const std::string& text, char c);
std::string with_trailing_slash(const std::string& path);
bool contains_ignoring_case(const std::string& haystack, const std::string& needle);
// The text as one word for a POSIX shell's word rules: in single quotes, a quote written as '\''.
std::string shell_single_quoted(const std::string& text);

} // namespace quorvin::support
