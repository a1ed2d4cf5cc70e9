// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Finding or stopping processes by the words of their command lines. Processes are
// recognised in a fresh listing of the current user's processes, never through a kept
// handle. Every listing and kill first reaps the children started without wait.

#include <functional>
#include <string>
#include <vector>

namespace quorvin::session {

struct ProcessEntry {
    int pid = 0;
    std::string command; // program and arguments joined by blanks

    bool operator==(const ProcessEntry&) const = default;
};

// Entries of "ps -xo pid,command" output: header dropped, lines that do not start
// with a process number skipped.
std::vector<ProcessEntry> parse_process_listing(const std::string& ps_output);
// A listing may leave out early the entries whose command a filter rejects.
using CommandFilter = std::function<bool(const std::string& command)>;
std::vector<ProcessEntry> list_processes_with_ps(const CommandFilter& keep = {});
// The same entries, read from a proc file system (Linux) without starting a program. With a
// filter, the kernel's own processes (kthreadd and its children: kernel threads, and the helper
// programs the kernel starts) are left out unread, as no filter for a user's programs wants them.
std::vector<ProcessEntry> list_processes_from_proc(const std::string& proc_root = "/proc",
                                                   const CommandFilter& keep = {});
// Whether that listing holds an entry the filter keeps. The newest processes are read first and
// the walk stops at the first match.
bool any_process_from_proc(const std::string& proc_root, const CommandFilter& keep);
// The listing that find_process and kill_processes use: the platform's default lister,
// narrowed by the listing scope.
std::vector<ProcessEntry> list_processes(const CommandFilter& keep = {});

// Case of a-z ignored; an empty name never matches, an empty filter always does.
bool command_matches(const std::string& command, const std::string& name, const std::string& filter);
// Whether any entry of the listing matches: what a watch asks of its session on every tick, so
// the platform's lister may stop at the first match.
bool process_running(const std::string& name, const std::string& filter);
// Process number of the last matching entry, 0 when none matches.
int find_process(const std::string& name, const std::string& filter);
// Sends SIGTERM to every matching entry of one listing, in listing order, and SIGKILL to those
// still running two seconds later; returns when all have ended or been sent SIGKILL.
void kill_processes(const std::string& name, const std::string& filter);

// The program lists every process of its user. A test narrows the listing to its own
// descendants, so that runs sharing one machine and user never find or stop each
// other's processes.
enum class ListingScope { user_processes, own_descendants };
void set_listing_scope(ListingScope scope);

} // namespace quorvin::session
