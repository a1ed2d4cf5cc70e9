// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Watching and ending started children, and telling which processes descend from which.

#include <sys/types.h>

namespace quorvin::process {

// True while the child has not ended; reaps it once it has.
bool child_running(pid_t child);

// Gives the child `own_end_ms` to end by itself, then SIGTERM to its process group (it must
// lead one) and SIGKILL after `grace_ms`; reaps the child. What the group started is sent
// SIGTERM even when the child ends by itself.
void end_process_group(pid_t child, int own_end_ms = 2000, int grace_ms = 3000);

// The parent process of `pid` as the proc file system (or, in the POSIX-only build, ps) tells
// it; 0 when it cannot be read.
pid_t parent_of(pid_t pid);
// `pid` is `ancestor` or descends from it (within 64 generations).
bool is_same_or_descendant(pid_t pid, pid_t ancestor);

} // namespace quorvin::process
