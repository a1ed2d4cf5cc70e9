// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// How the tool tells the server command which desktop to share. The tool sets these variables in
// its own environment before it starts any program, so the tunnel helper and the server command it
// runs (the kit's ssvnc/x11vnc) inherit them; without them the server command shares X11.

#include <string_view>

namespace quorvin::protocol {

inline constexpr std::string_view desktop_variable = "QUORVIN_DESKTOP";
// The output a wlroots compositor shares; empty when the compositor names none.
inline constexpr std::string_view wayland_output_variable = "QUORVIN_WAYLAND_OUTPUT";

// The words of desktop_variable.
// The X display (x11vnc).
inline constexpr std::string_view desktop_x11 = "x11";
// A wlroots compositor that shares its screen and takes input by itself (wayvnc).
inline constexpr std::string_view desktop_wlroots = "wlroots";
// A compositor shared through the desktop portal and PipeWire (the portal server).
inline constexpr std::string_view desktop_portal = "portal";
// A compositor that cannot be shared: the server command says so and ends.
inline constexpr std::string_view desktop_other_wayland = "other_wayland";

} // namespace quorvin::protocol
