// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The desktop the user side shares, decided from what the session offers.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvin::session {

// x11: an X display and no Wayland session, or an X11 session beside a live compositor (by
// XDG_SESSION_TYPE, or an X server that is not XWayland). wlroots: a live Wayland compositor that
// offers screen copy and virtual pointer and keyboard. portal: a live compositor without them whose
// session bus has the desktop portal's remote desktop, with a monitor to cast and pointer and
// keyboard (GNOME, KDE); the person allows the sharing in the desktop's own dialog.
// other_wayland: a live compositor offering neither, whose screen cannot be shared (an X
// display beside it shows only an empty root). none: no desktop at all.
enum class Desktop { x11, wlroots, portal, other_wayland, none };

// What a live compositor advertises in its registry.
struct CompositorOffer {
    std::vector<std::string> interfaces;
    // In the order the compositor announced its outputs; empty where it gives no names.
    std::vector<std::string> output_names;
};

// What the desktop portal on the session bus offers for remote desktop sessions.
struct PortalOffer {
    std::uint32_t device_types = 0; // RemoteDesktop's AvailableDeviceTypes: 1 keyboard, 2 pointer
    std::uint32_t source_types = 0; // ScreenCast's AvailableSourceTypes: 1 monitor
};

struct SessionFacts {
    std::optional<std::string> display;         // DISPLAY
    std::optional<std::string> wayland_display; // WAYLAND_DISPLAY
    std::optional<CompositorOffer> compositor;  // nothing when that socket does not answer
    std::optional<PortalOffer> portal;          // nothing when no portal answers
    std::optional<std::string> session_type;    // XDG_SESSION_TYPE
    std::optional<bool> xwayland;               // DISPLAY's server is XWayland; nothing when unknown
};

struct DesktopChoice {
    Desktop desktop = Desktop::x11;
    std::string output; // wlroots: the output shared, the first one; empty when unnamed

    bool operator==(const DesktopChoice&) const = default;
};

DesktopChoice desktop_of(const SessionFacts& facts);
bool can_be_shared(Desktop desktop);
// "wayland" where the window must draw through the compositor because no X display is
// there; nothing where the toolkit's own choice stands.
std::optional<std::string> window_platform_for(const SessionFacts& facts);
// The values the kit's server command reads to pick the server for the desktop.
std::vector<std::pair<std::string, std::string>> server_environment(const DesktopChoice& choice);

// A session whose desktop is the live compositor WAYLAND_DISPLAY names, not an X11 session
// beside it.
bool wayland_session(const SessionFacts& facts);
// A compositor that shares its screen by itself: screen copy and virtual pointer and keyboard.
bool wlroots_offer(const CompositorOffer& offer);
bool set_and_not_empty(const std::optional<std::string>& value);

// Sets the window platform (unless one is set already) and the server command's values in
// this process's environment, before the toolkit starts and any program is started.
void use_desktop(const SessionFacts& facts, const DesktopChoice& choice);

} // namespace quorvin::session
