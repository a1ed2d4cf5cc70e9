// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The processes below a process, as the proc file system lists them.

#include <sys/types.h>

#include <vector>

namespace harness {

// The living children of `parent` (zombies are left out), started by any of its threads.
std::vector<pid_t> children_of(pid_t parent);
// Every living process below `ancestor`, children first.
std::vector<pid_t> descendants_of(pid_t ancestor);
// Listed and not a zombie waiting for a parent that was killed.
bool alive(pid_t pid);

} // namespace harness
