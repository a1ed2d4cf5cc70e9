// SPDX-License-Identifier: GPL-2.0-or-later
// A server left from an earlier session, started through the kit's server command as the
// tunnel helper starts it: its own command line holds the session's words, so the watch
// sees it and the launch kill stops it.

#include "portal_rig.h"
#include "session_rig.h"

#include "session/process_listing.h"
#include "session/session_launch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

using namespace quorvin::session;
using namespace e2e;
using namespace harness;
namespace fs = std::filesystem;

const bool scoped = (set_listing_scope(ListingScope::own_descendants), true);

std::string command_line_of(pid_t pid)
{
    std::string text = read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

std::string program_of(pid_t pid)
{
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// An application folder whose DSM program ends at once: the launch's kill is what counts.
std::string app_folder_with_idle_helper(const std::string& folder)
{
    const std::string app_dir = folder + "/app/";
    fs::create_directories(app_dir + "ssvnc");
    std::ofstream(app_dir + "ssvnc/ultravnc_dsm_helper") << "#!/bin/sh\nexit 0\n";
    chmod((app_dir + "ssvnc/ultravnc_dsm_helper").c_str(), 0755);
    return app_dir;
}

class LeftoverServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scoped);
        folder_ = temporary_folder("quorvin server words");
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(folder_);
    }

    // The server command as the helper runs it, towards `helper_side`.
    std::unique_ptr<Process> start_server_command(const Endpoint& helper_side,
                                                  const std::map<std::string, std::string>& environment)
    {
        return std::make_unique<Process>(
            std::vector<std::string>{std::string(QUORVIN_E2E_KIT_DIR) + "/user/ssvnc/x11vnc", "-ultrafilexfer",
                                     "-ultradsm", "-nopw", "-rfbport", "0", "-connect_or_exit", helper_side.address()},
            environment, folder_ + "/server.log");
    }

    // Waits for the server's connection and its protocol greeting.
    int accept_server(const Endpoint& helper_side)
    {
        const int connection = accept_within(helper_side.listener, 20s);
        if (connection >= 0 && !receive_exact(connection, 12, 10s).starts_with("RFB 003.")) {
            close(connection);
            return -1;
        }
        return connection;
    }

    // The launch of the next session stops the server and drops its connection.
    void expect_launch_kill_stops(Process& server, int connection)
    {
        launch_screen_sharing(app_folder_with_idle_helper(folder_), "192.0.2.10", "123456789");
        EXPECT_TRUE(closed_within(connection, 5s)) << "the server still serves after the launch";
        EXPECT_TRUE(server.wait_exit(5s)) << "the server runs on after the launch";
        close(connection);
    }

    std::string folder_;
};

TEST_F(LeftoverServer, X11vncHoldsBothWordsAndTheLaunchKillStopsIt)
{
    Display display(320, 240, folder_);
    Endpoint helper_side;
    auto server = start_server_command(helper_side, {{"DISPLAY", display.name()}});
    const int connection = accept_server(helper_side);
    ASSERT_GE(connection, 0) << server->error_output();

    // The wrapper has become the server itself.
    EXPECT_EQ(program_of(server->pid()), "/usr/bin/x11vnc");
    const std::string command = command_line_of(server->pid());
    EXPECT_TRUE(command_matches(command, "x11vnc", "ultradsm")) << command;
    EXPECT_EQ(command.find(" -ultradsm"), std::string::npos) << "x11vnc was given -ultradsm: " << command;
    EXPECT_EQ(find_process("x11vnc", "ultradsm"), server->pid());
    EXPECT_TRUE(session_running());

    expect_launch_kill_stops(*server, connection);
}

// On GNOME and KDE the wrapper becomes the portal server, under a name that holds the words.
TEST_F(LeftoverServer, ThePortalServerHoldsBothWordsAndTheLaunchKillStopsIt)
{
    if (!portal_test::portal_desktop_available())
        GTEST_SKIP() << "dbus-daemon, pipewire or python3-dbus is missing";
    fs::create_directories(folder_ + "/desktop");
    portal_test::PortalDesktop desktop(folder_ + "/desktop");
    auto environment = desktop.environment();
    environment["QUORVIN_DESKTOP"] = "portal";
    Endpoint helper_side;
    auto server = start_server_command(helper_side, environment);
    const int connection = accept_server(helper_side);
    ASSERT_GE(connection, 0) << server->error_output() << desktop.log();

    EXPECT_EQ(program_of(server->pid()),
              fs::canonical(std::string(QUORVIN_E2E_KIT_DIR) + "/user/ssvnc/quorvin-portal-vnc"));
    const std::string command = command_line_of(server->pid());
    EXPECT_TRUE(command_matches(command, "x11vnc", "ultradsm")) << command;
    EXPECT_EQ(find_process("x11vnc", "ultradsm"), server->pid());
    EXPECT_TRUE(session_running());

    expect_launch_kill_stops(*server, connection);
}

std::vector<std::string> socket_folders(const std::string& runtime)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(runtime))
        if (entry.path().filename().string().starts_with("quorvin-wayvnc."))
            found.push_back(entry.path());
    return found;
}

// On wlroots the server command is a shell that keeps wayvnc and its bridge: each of the three
// carries the words, since a kill of the shell alone would leave the other two serving.
TEST_F(LeftoverServer, WayvncAndItsBridgeHoldBothWordsAndTheLaunchKillStopsThem)
{
    if (!compositor_available())
        GTEST_SKIP() << "sway, grim, wayvnc or socat is not installed";
    Compositor session({{320, 240, {0, 0, 0xff}}}, false, folder_);
    const std::map<std::string, std::string> wlroots = {{"XDG_RUNTIME_DIR", session.runtime_dir()},
                                                        {"WAYLAND_DISPLAY", session.socket()},
                                                        {"QUORVIN_DESKTOP", "wlroots"},
                                                        {"QUORVIN_WAYLAND_OUTPUT", session.output_name(0)}};
    Endpoint helper_side;
    auto server = start_server_command(helper_side, wlroots);
    const int connection = accept_server(helper_side);
    ASSERT_GE(connection, 0) << server->error_output();

    const auto below = descendants_of(server->pid());
    std::vector<std::string> programs;
    for (const pid_t pid : below) {
        programs.push_back(program_of(pid));
        EXPECT_TRUE(command_matches(command_line_of(pid), "x11vnc", "ultradsm")) << command_line_of(pid);
    }
    EXPECT_TRUE(command_matches(command_line_of(server->pid()), "x11vnc", "ultradsm"));
    std::sort(programs.begin(), programs.end());
    EXPECT_EQ(programs, (std::vector<std::string>{"/usr/bin/socat", "/usr/bin/wayvnc"}));
    EXPECT_TRUE(session_running());
    ASSERT_EQ(socket_folders(session.runtime_dir()).size(), 1u);
    std::string killed_folder = socket_folders(session.runtime_dir()).front();

    expect_launch_kill_stops(*server, connection);
    for (const pid_t pid : below)
        EXPECT_TRUE(eventually([&] { return !alive(pid); }, 5s)) << command_line_of(pid);
    // The launch asks first: the shell ends its programs and tidies up.
    EXPECT_FALSE(fs::exists(killed_folder));

    // A shell killed outright (with its programs) cannot tidy up; the next one removes the folder it left.
    Endpoint killed_helper_side;
    auto killed = start_server_command(killed_helper_side, wlroots);
    const int killed_connection = accept_server(killed_helper_side);
    ASSERT_GE(killed_connection, 0) << killed->error_output();
    ASSERT_EQ(socket_folders(session.runtime_dir()).size(), 1u);
    killed_folder = socket_folders(session.runtime_dir()).front();
    const auto killed_below = descendants_of(killed->pid());
    killed->signal(SIGKILL); // first, or it would tidy up when its programs end
    for (const pid_t pid : killed_below)
        kill(pid, SIGKILL);
    EXPECT_TRUE(killed->wait_exit(5s));
    close(killed_connection);
    ASSERT_TRUE(fs::exists(killed_folder));
    Endpoint next_helper_side;
    auto next = start_server_command(next_helper_side, wlroots);
    const int next_connection = accept_server(next_helper_side);
    ASSERT_GE(next_connection, 0) << next->error_output();
    EXPECT_FALSE(fs::exists(killed_folder));
    // The helper closes its end when the session is over: the server command ends and tidies up.
    close(next_connection);
    EXPECT_TRUE(next->wait_exit(10s));
    EXPECT_TRUE(socket_folders(session.runtime_dir()).empty());
}

} // namespace
