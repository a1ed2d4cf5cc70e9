// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The three screen servers of the user kit, each on a desktop of its own at 1920x1080 that
// changes 60 times a second in one shape, started as the kit starts them: the kit's server
// command run by the tunnel helper. For the screen-server and session benchmarks.

#include "figures.h"
#include "portal_rig.h"
#include "process_harness.h"
#include "session_rig.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace screen_bench {

inline constexpr int screen_width = 1920, screen_height = 1080, change_rate = 60;
// The square of the shape "still", turned white or back by toggle().
inline constexpr int toggled_x = 100, toggled_y = 100, toggled_size = 20;

enum class Server { portal, x11vnc, wayvnc };
const char* name_of(Server server);

// The shapes: "full", "moving", "line", "still" (see the painter).
class ScreenDesktop {
public:
    // `damage`: the portal's stream tells what changed, as GNOME's does.
    ScreenDesktop(Server server, const std::string& shape, const std::string& folder, bool damage = true);
    ~ScreenDesktop();

    // What the kit's server command needs in its environment on this desktop.
    std::map<std::string, std::string> server_environment() const;
    // The kit's server command with the options the tool gives it and `extra`, towards
    // `helper_address`, as the helper runs it.
    std::unique_ptr<harness::Process> start_kit_server(const std::string& helper_address,
                                                       const std::vector<std::string>& extra = {}) const;
    // wayvnc alone, listening on `port` of loopback, with `options`.
    std::unique_ptr<harness::Process> start_wayvnc(std::uint16_t port, const std::vector<std::string>& options) const;
    // The process whose SIGUSR1 turns the square of "still" white or back.
    pid_t toggle_pid() const;
    Server server() const { return server_; }

private:
    Server server_;
    std::string folder_;
    std::unique_ptr<e2e::Display> xvfb_;
    std::unique_ptr<e2e::Compositor> sway_;
    std::unique_ptr<portal_test::PortalDesktop> portal_;
    std::unique_ptr<harness::Process> painter_;
};

// The tool's options for the server command, after which the helper adds the address.
std::vector<std::string> tool_server_options();
std::string kit_server_command();

// User and system CPU seconds of a process and everything below it.
double tree_cpu_seconds(pid_t root);

// CPU of a process tree from now on, children that start later included.
class CpuMeter {
public:
    explicit CpuMeter(pid_t root);
    double seconds() const; // since construction

private:
    pid_t root_;
    std::map<pid_t, double> start_;
};

using bench::median;

// A new folder below `folder` for one case's desktop and logs.
std::string case_folder(const std::string& folder);

} // namespace screen_bench
