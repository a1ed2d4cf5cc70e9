// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// INI text reader: trimmed lines, [sections], ";" comments, names matched
// without regard to case, one pair of outer quotes removed from a value.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::config {

class IniFile {
public:
    static IniFile parse(const std::string& text);
    // Throws std::runtime_error when the file cannot be read.
    static IniFile load(const std::string& path);

    std::optional<std::string> value(const std::string& section, const std::string& key) const;
    std::string text(const std::string& section, const std::string& key, const std::string& fallback = {}) const;
    // Throws std::invalid_argument when present and not an integer.
    long long integer(const std::string& section, const std::string& key, long long fallback) const;
    // Every section with the keys it holds, names in lower case.
    std::map<std::string, std::vector<std::string>> names() const;

private:
    std::map<std::string, std::map<std::string, std::string>> sections_;
};

} // namespace quorvin::config
