// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The platform's choices, made at build time here and nowhere else.

#include "session/desktop_choice.h"
#include "session/process_listing.h"
#include "session/x11_check.h"

#include <string>
#include <vector>

namespace quorvin::session {

std::vector<ProcessEntry> platform_process_listing(const CommandFilter& keep);
bool platform_process_running(const CommandFilter& keep);
X11Profile platform_x11_profile(const std::string& download_page);

// Whether the toolkit finds a desktop to draw on: a platform that needs none is asked for
// (QT_QPA_PLATFORM other than xcb or wayland), a compositor answers, or an X connection opens.
bool window_can_open(const SessionFacts& facts);

// This process's environment, the registry of the compositor it names and, where that
// compositor cannot be shared by itself, the desktop portal.
SessionFacts platform_session_facts();

} // namespace quorvin::session
