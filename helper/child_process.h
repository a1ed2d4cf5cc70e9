#pragma once
// The command the helper starts, and the check that a loopback connection comes from it.

#include <sys/types.h>

#include <string>
#include <vector>

// Starts `words` (the first names the program; a bare name is looked up on PATH) in a
// process group of its own, with default signal dispositions. Throws std::runtime_error.
pid_t spawn_command(const std::vector<std::string>& words);

// True while the child has not ended; reaps it once it has.
bool child_running(pid_t child);

bool is_same_or_descendant(pid_t pid, pid_t ancestor);

// The process of the local end of a loopback TCP connection accepted on `fd` is `root`
// or one of its descendants. Uses the peer credentials where the socket type has them and
// otherwise the owner of the peer's socket inode.
bool connection_comes_from(int fd, pid_t root);

// Gives the child `own_end_ms` to end by itself, then SIGTERM to its process group and
// SIGKILL after `grace_ms`; reaps the child.
void end_process_group(pid_t child, int own_end_ms = 2000, int grace_ms = 3000);
