// SPDX-License-Identifier: GPL-2.0-or-later
#include "kit_timing.h"

#include <signal.h>

#include <stdexcept>

namespace bench {

using namespace std::chrono_literals;

// Drives one session through the admin kit's window and times its parts on the steady clock. A
// caller gets the window from admin_window_ready, passes it to enter_to_picture, and ends with
// close_viewer. A step that does not come about in time throws, so no figure is returned for it.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool soon(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // The 5 ms between two looks, plus the time of a look, bounds how late a moment is noticed.
    return harness::eventually(condition, timeout, 5ms);
}

std::string admin_window_ready(const e2e::Display& display, const e2e::Kit& admin_kit)
{
    std::string window;
    // The condition stores the window as it asks, so the answer that ended the wait is the one
    // returned.
    if (!harness::eventually([&] { return !(window = e2e::admin_window(display)).empty(); }, 20s))
        throw std::runtime_error("no admin window");
    if (!harness::eventually([&] { return admin_kit.has_repeater(); }, 20s))
        throw std::runtime_error("no repeater for the admin side");
    return window;
}

double enter_to_picture(const e2e::Display& admin_display, const std::string& window, const std::string& number,
                        const std::function<bool()>& shown)
{
    if (!e2e::type_number(admin_display, window, number))
        throw std::runtime_error("cannot type the number");
    // Typing is over before the clock starts; sending Enter counts.
    const auto entered = Clock::now();
    e2e::press_enter(admin_display);
    if (!soon(shown, 30s))
        throw std::runtime_error("no picture");
    return seconds_since(entered);
}

double close_viewer(pid_t admin, harness::Process& user)
{
    const auto viewer = e2e::viewer_below(admin);
    if (!viewer)
        throw std::runtime_error("no viewer");
    const auto closed = Clock::now();
    kill(*viewer, SIGTERM);
    if (!user.wait_exit(15s))
        throw std::runtime_error("the user side does not end");
    // Taken before the wait below, so the admin side's own clearing up is not in the figure.
    const double to_user_end = seconds_since(closed);
    soon([&] { return !e2e::any_below(admin); }, 5s);
    return to_user_end;
}

} // namespace bench
