// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a person sees of a window on a private X display, read as they would: the windows of a
// title from the X server, and a window's text from a screenshot of it (optical character
// recognition, tesseract), never from the toolkit's own state.

#include "display.h"

#include <string>
#include <vector>

namespace e2e {

// Whether the programs that read windows are installed (xdotool, xprop, ImageMagick, tesseract).
bool window_reading_available();
// Whether the programs that read text off pictures are installed (ImageMagick, tesseract).
bool text_reader_available();

// The tool's window on a display, found by its title; on the admin display, the admin side's.
std::string tool_window(const Display& display);
std::string admin_window(const Display& display);
// The visible windows whose title (_NET_WM_NAME or WM_NAME) is exactly `title`.
std::vector<std::string> windows_titled(const Display& display, const std::string& title);
// Whether the X server holds the window as modal (_NET_WM_STATE_MODAL).
bool modal_window(const Display& display, const std::string& window);

// Text read off a picture as a person reads it: white letters on the window's dark picture and
// dark ones on its grey band alike; blanks and line ends are one blank each.
std::string text_in_picture(const std::string& png);
// The window's whole picture, saved to `png`, and the text in it (light and dark letters).
std::string window_text(const Display& display, const std::string& window, const std::string& png);
// The window's text as a screenshot shows it (dark letters), its blanks and line ends folded into single blanks.
std::string text_seen_in(const Display& display, const std::string& window);
// The first visible window titled `title` whose screenshot shows `words`; empty when none does.
std::string window_showing(const Display& display, const std::string& title, const std::string& words);
// The digits in the window's number field.
std::string number_in_window(const Display& display, const std::string& window, const std::string& png);

void save_window_png(const Display& display, const std::string& window, const std::string& path);
// Where the user guide's pictures go when QUORVIN_GUIDE_PICTURES names a folder; empty otherwise.
std::string guide_picture(const std::string& name);

} // namespace e2e
