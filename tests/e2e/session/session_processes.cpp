// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_processes.h"

#include <filesystem>
#include <string>

namespace e2e {

namespace fs = std::filesystem;

std::optional<pid_t> viewer_below(pid_t ancestor)
{
    std::error_code error;
    for (const pid_t pid : descendants_of(ancestor)) {
        const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        // The machine's ssvnc viewer, or a portable kit's own.
        if (!error && (exe.string().ends_with("/ssvnc/vncviewer") || exe.string().ends_with("/ssvnc/bin/vncviewer")))
            return pid;
    }
    return std::nullopt;
}

bool any_below(pid_t ancestor) { return !descendants_of(ancestor).empty(); }

} // namespace e2e
