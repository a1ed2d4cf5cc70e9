// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Keys typed into a window of a private X display, as a person types them (xdotool).

#include "display.h"

#include <string>

namespace e2e {

// Focuses the window and types the number where the caret starts.
bool type_number(const Display& display, const std::string& window, const std::string& number);
bool press_enter(const Display& display);
bool type_number_and_enter(const Display& display, const std::string& window, const std::string& number);

} // namespace e2e
