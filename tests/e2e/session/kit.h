// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A copy of a built kit that points at the test's broker, started on a display or in a session.

#include "compositor.h"
#include "display.h"
#include "process_harness.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// A copy of a built kit (user or admin) whose installation file names `broker_host`, and a
// settings folder of its own with the activity log on.
class Kit {
public:
    // `source` is a kit folder to copy; empty: the built kit of the role.
    Kit(const std::string& role, const std::string& broker_host, const std::string& folder,
        const std::string& source = {});
    // On `display`; `environment` adds to (or replaces) what the session gives the tool.
    // `launcher` goes before the program's path on the command line, e.g. a wrapper that
    // changes what the program sees of the machine.
    std::unique_ptr<harness::Process> start(const Display& display,
                                            const std::map<std::string, std::string>& environment = {},
                                            const std::vector<std::string>& launcher = {}) const;
    // Inside a Wayland session, as its user; `launcher` runs before the session's user is taken.
    std::unique_ptr<harness::Process> start(const Compositor& session,
                                            const std::vector<std::string>& launcher = {}) const;
    // The number from the broker's reply in the activity log; empty until it arrives.
    std::string number() const;
    std::string activity_log() const;
    void forget_activity_log() const;
    // The admin side has its repeater from the broker; before that, a connect reports a missing repeater.
    bool has_repeater() const;
    // Puts a wrapper before the kit's x11vnc that leaves where the server keeps its note
    // (QUORVIN_SERVER_NOTE) before it serves; call before start().
    void reveal_server_note() const;
    // Writes in the server's note what the server writes there for a desktop that granted no
    // pointer or keyboard; false while no server of reveal_server_note() has started.
    bool report_view_only() const;
    const std::string& folder() const { return folder_; }

private:
    std::string role_, folder_, settings_home_;
};

} // namespace e2e
