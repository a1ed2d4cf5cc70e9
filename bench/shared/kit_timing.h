// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The admin kit's side of a timed session, for the benchmarks that run whole sessions: its
// window made ready, Enter to the first picture in its viewer, and the viewer closed.

#include "session_rig.h"

#include <chrono>
#include <functional>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

// Like `eventually`, but asks often enough to time the moment.
bool soon(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The admin window on its display once it shows and its side has a repeater; throws otherwise.
std::string admin_window_ready(const e2e::Display& display, const e2e::Kit& admin_kit);

// Types the number into the admin window, then presses Enter: the seconds from just before the
// key until `shown` holds (asked every few milliseconds). Throws when no picture comes.
double enter_to_picture(const e2e::Display& admin_display, const std::string& window, const std::string& number,
                        const std::function<bool()>& shown);

// Closes the viewer below the admin side: the seconds until the user side ended. Returns once
// the admin side's programs of the session are gone too. Throws when the user side runs on.
double close_viewer(pid_t admin, harness::Process& user);

} // namespace bench
