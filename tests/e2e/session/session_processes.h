// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The programs a tool of a session test started, found in the process tree below it.

#include "process_tree.h"

#include <sys/types.h>

#include <optional>

namespace e2e {

using harness::alive;
using harness::descendants_of;

// The VNC viewer started somewhere below `ancestor`.
std::optional<pid_t> viewer_below(pid_t ancestor);
bool any_below(pid_t ancestor);

} // namespace e2e
