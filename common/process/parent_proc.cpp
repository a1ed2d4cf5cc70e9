// SPDX-License-Identifier: GPL-2.0-or-later
#include "process/children.h"

#include <fstream>
#include <sstream>
#include <string>

namespace quorvin::process {

pid_t parent_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may hold blanks and parentheses itself: the fields follow the last ")".
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

} // namespace quorvin::process
