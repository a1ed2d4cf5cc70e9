// SPDX-License-Identifier: GPL-2.0-or-later
#include "process/children.h"
#include "process/programs.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace quorvin::process {

// Without a proc file system (macOS) ps tells; it prints nothing for a process that is gone.
pid_t parent_of(pid_t pid)
{
    if (pid <= 0)
        return 0;
    try {
        std::istringstream output(output_of("ps", {"-o", "ppid=", "-p", std::to_string(pid)}));
        pid_t parent = 0;
        return output >> parent ? parent : 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
}

} // namespace quorvin::process
