// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

namespace quorvin::config {

// The whole content of a file; throws std::runtime_error naming the path when it cannot be read.
std::string read_whole_file(const std::string& path);

} // namespace quorvin::config
