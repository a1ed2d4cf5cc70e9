#pragma once
// The platform's choices, made at build time here and nowhere else.

#include "session/process_control.h"
#include "session/x11_check.h"

#include <string>
#include <vector>

namespace quorvin::session {

std::vector<ProcessEntry> platform_process_listing(const CommandFilter& keep);
X11Profile platform_x11_profile(const std::string& download_page);

} // namespace quorvin::session
