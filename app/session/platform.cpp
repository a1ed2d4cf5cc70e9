// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/platform.h"

#include "session/x_server_kind.h"

#ifdef QUORVIN_HAVE_WAYLAND
#include "session/wayland_registry.h"
#endif
#ifdef QUORVIN_HAVE_DBUS
#include "session/portal_offer.h"
#endif

#include <algorithm>
#include <cstdlib>

namespace quorvin::session {

namespace {

constexpr const char* screen_copy = "zwlr_screencopy_manager_v1";
constexpr const char* virtual_pointer = "zwlr_virtual_pointer_manager_v1";
constexpr const char* virtual_keyboard = "zwp_virtual_keyboard_manager_v1";
constexpr std::uint32_t portal_keyboard = 1, portal_pointer = 2, portal_monitor = 1;

bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

bool offers(const CompositorOffer& offer, const char* interface)
{
    return std::find(offer.interfaces.begin(), offer.interfaces.end(), interface) != offer.interfaces.end();
}

bool wlroots_offer(const CompositorOffer& offer)
{
    return offers(offer, screen_copy) && offers(offer, virtual_pointer) && offers(offer, virtual_keyboard);
}

bool portal_shares(const std::optional<PortalOffer>& portal)
{
    const std::uint32_t input = portal_keyboard | portal_pointer;
    return portal && (portal->device_types & input) == input && (portal->source_types & portal_monitor);
}

// A compositor beside an X display may be nested or left running in an X11 session: the X display
// is the desktop unless it is XWayland or the session is Wayland's. With neither known the
// compositor is, since XWayland's empty root must never be shared.
bool x11_session_beside_a_compositor(const SessionFacts& facts)
{
    if (!set_and_not_empty(facts.display) || facts.session_type == "wayland")
        return false;
    return facts.xwayland ? !*facts.xwayland : facts.session_type == "x11";
}

bool wayland_session(const SessionFacts& facts)
{
    return set_and_not_empty(facts.wayland_display) && facts.compositor && !x11_session_beside_a_compositor(facts);
}

std::optional<std::string> environment_value(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

// The POSIX-only build lists with ps, as macOS must.
std::vector<ProcessEntry> platform_process_listing(const CommandFilter& keep)
{
#if defined(__linux__) && !defined(QUORVIN_POSIX_ONLY)
    return list_processes_from_proc("/proc", keep);
#else
    return list_processes_with_ps(keep);
#endif
}

bool platform_process_running(const CommandFilter& keep)
{
#if defined(__linux__) && !defined(QUORVIN_POSIX_ONLY)
    return any_process_from_proc("/proc", keep);
#else
    return !list_processes_with_ps(keep).empty();
#endif
}

X11Profile platform_x11_profile(const std::string& download_page)
{
#ifdef __APPLE__
    return macos_x11_profile(download_page);
#else
    (void)download_page;
    return linux_x11_profile();
#endif
}

DesktopChoice desktop_of(const SessionFacts& facts)
{
    if (wayland_session(facts)) {
        const CompositorOffer& offer = *facts.compositor;
        if (!wlroots_offer(offer))
            return {portal_shares(facts.portal) ? Desktop::portal : Desktop::other_wayland, {}};
        return {Desktop::wlroots, offer.output_names.empty() ? std::string() : offer.output_names.front()};
    }
    if (set_and_not_empty(facts.display))
        return {Desktop::x11, {}};
    return {Desktop::none, {}};
}

bool can_be_shared(Desktop desktop) { return desktop != Desktop::other_wayland; }

std::optional<std::string> window_platform_for(const SessionFacts& facts)
{
    if (wayland_session(facts) && !set_and_not_empty(facts.display))
        return "wayland";
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> server_environment(const DesktopChoice& choice)
{
    const char* desktop = "x11";
    if (choice.desktop == Desktop::wlroots)
        desktop = "wlroots";
    if (choice.desktop == Desktop::portal)
        desktop = "portal";
    if (choice.desktop == Desktop::other_wayland)
        desktop = "other_wayland";
    return {{"QUORVIN_DESKTOP", desktop}, {"QUORVIN_WAYLAND_OUTPUT", choice.output}};
}

bool window_can_open(const SessionFacts& facts)
{
#ifdef __APPLE__
    (void)facts;
    return true;
#else
    const std::string platform = environment_value("QT_QPA_PLATFORM").value_or("");
    if (!platform.empty() && platform != "xcb" && platform.rfind("wayland", 0) != 0)
        return true;
    return wayland_session(facts) || x_display_reachable();
#endif
}

SessionFacts platform_session_facts()
{
    SessionFacts facts;
    facts.display = environment_value("DISPLAY");
    facts.wayland_display = environment_value("WAYLAND_DISPLAY");
    facts.session_type = environment_value("XDG_SESSION_TYPE");
#ifdef QUORVIN_HAVE_WAYLAND
    if (set_and_not_empty(facts.wayland_display))
        facts.compositor = read_compositor_offer(*facts.wayland_display);
#endif
    if (facts.compositor && set_and_not_empty(facts.display))
        facts.xwayland = x_server_is_xwayland(*facts.display);
#ifdef QUORVIN_HAVE_DBUS
    if (wayland_session(facts) && !wlroots_offer(*facts.compositor))
        facts.portal = read_portal_offer();
#endif
    return facts;
}

void use_desktop(const SessionFacts& facts, const DesktopChoice& choice)
{
    const auto platform = window_platform_for(facts);
    if (platform && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
    for (const auto& [name, value] : server_environment(choice))
        ::setenv(name.c_str(), value.c_str(), 1);
}

} // namespace quorvin::session
