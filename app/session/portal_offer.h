// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the desktop portal on the session bus offers for remote desktop sessions.

#include "session/desktop_choice.h"

#include <chrono>
#include <optional>

namespace quorvin::session {

// Asks the session bus of DBUS_SESSION_BUS_ADDRESS (or the per-user bus in XDG_RUNTIME_DIR);
// starts no bus. Nothing when there is none or no portal answers within `timeout`.
std::optional<PortalOffer> read_portal_offer(std::chrono::milliseconds timeout = std::chrono::seconds(3));

} // namespace quorvin::session
