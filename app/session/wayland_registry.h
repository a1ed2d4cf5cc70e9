// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a Wayland compositor advertises, read from its registry.

#include "session/desktop_choice.h"

#include <chrono>
#include <optional>
#include <string>

namespace quorvin::session {

// `socket` as in WAYLAND_DISPLAY: a name in XDG_RUNTIME_DIR or an absolute path. Nothing
// when no compositor answers there within `timeout`.
std::optional<CompositorOffer> read_compositor_offer(const std::string& socket,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(2));

} // namespace quorvin::session
