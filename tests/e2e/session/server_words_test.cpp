// A server left from an earlier session, started through the kit's server command as the
// tunnel helper starts it: its own command line holds the session's words, so the watch
// sees it and the launch kill stops it.

#include "session_rig.h"

#include "session/process_control.h"
#include "session/session_launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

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
        if (!HasFailure()) fs::remove_all(folder_);
    }

    // The server command as the helper runs it, towards `helper_side`.
    std::unique_ptr<Process> start_server_command(const Endpoint& helper_side,
                                                  const std::map<std::string, std::string>& environment)
    {
        return std::make_unique<Process>(
            std::vector<std::string>{std::string(QUORVIN_E2E_KIT_DIR) + "/user/ssvnc/x11vnc", "-ultrafilexfer", "-ultradsm",
                                     "-nopw", "-rfbport", "0", "-connect_or_exit", helper_side.address()},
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
    Display display(free_display_pair(), 320, 240, folder_);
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

}  // namespace
