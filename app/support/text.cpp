// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/text.h"

#include <algorithm>

namespace quorvin::support {

std::string remove_char(const std::string& text, char c)
{
    std::string result;
    result.reserve(text.size());
    std::copy_if(text.begin(), text.end(), std::back_inserter(result), [c](char ch) { return ch != c; });
    return result;
}

std::string zero_pad(std::string text, int width)
{
    std::replace(text.begin(), text.end(), ' ', '0');
    if (static_cast<int>(text.size()) < width)
        text.insert(0, static_cast<size_t>(width) - text.size(), '0');
    return text;
}

std::string with_trailing_slash(const std::string& path)
{
    if (!path.empty() && path.back() != '/')
        return path + '/';
    return path;
}

std::string ascii_upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string shell_single_quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

bool contains_ignoring_case(const std::string& haystack, const std::string& needle)
{
    return ascii_upper(haystack).find(ascii_upper(needle)) != std::string::npos;
}

} // namespace quorvin::support
