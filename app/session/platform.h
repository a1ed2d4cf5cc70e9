#pragma once
// The platform's choices, made at build time here and nowhere else, and the desktop the
// user side shares, decided from what the session offers.

#include "session/process_control.h"
#include "session/x11_check.h"

#include <optional>
#include <string>
#include <vector>

std::vector<ProcessEntry> platform_process_listing(const CommandFilter& keep);
X11Profile platform_x11_profile(const std::string& download_page);

// x11: an X display and no Wayland session. wlroots: a live Wayland compositor that offers
// screen copy and virtual pointer and keyboard. other_wayland: a live compositor without
// them, whose screen cannot be shared (an X display beside it shows only an empty root).
// none: neither.
enum class Desktop { x11, wlroots, other_wayland, none };

// What a live compositor advertises in its registry.
struct CompositorOffer {
    std::vector<std::string> interfaces;
    // In the order the compositor announced its outputs; empty where it gives no names.
    std::vector<std::string> output_names;
};

struct SessionFacts {
    std::optional<std::string> display;         // DISPLAY
    std::optional<std::string> wayland_display; // WAYLAND_DISPLAY
    std::optional<CompositorOffer> compositor;  // nothing when that socket does not answer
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

// This process's environment and the registry of the compositor it names.
SessionFacts platform_session_facts();
// Sets the window platform (unless one is set already) and the server command's values in
// this process's environment, before the toolkit starts and any program is started.
void use_desktop(const SessionFacts& facts, const DesktopChoice& choice);
