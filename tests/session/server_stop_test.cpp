// SPDX-License-Identifier: GPL-2.0-or-later
// The end of a screen sharing as the tool ends it, seen in what the server leaves on the machine:
// x11vnc keeps its screen images in System V shared memory, which outlives a process that is
// killed before it removes them. Only the segments the server itself made are counted, so the
// test holds whatever else runs on the machine.

#include "private_xvfb.h"
#include "session/process_listing.h"
#include "session/program_start.h"
#include "session/session_launch.h"
#include "session_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace quorvin::session;

const std::string shm_table = "/proc/sysvipc/shm";

// Segments whose creator is `pid`, from the kernel's table (the creator as this process sees it).
int segments_made_by(int pid)
{
    std::ifstream table(shm_table);
    std::string line;
    std::getline(table, line); // header
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, perms = 0, size = 0, creator = 0;
        if (fields >> key >> id >> perms >> size >> creator && creator == pid)
            ++count;
    }
    return count;
}

bool on_path(const std::string& program) { return std::system(("command -v " + program + " >/dev/null").c_str()) == 0; }

TEST(ServerStop, StoppingTheSharingLeavesNoSharedMemoryOfTheServer)
{
    if (!on_path("Xvfb") || !on_path("x11vnc"))
        GTEST_SKIP() << "Xvfb or x11vnc is not installed";
    if (!file_exists(shm_table))
        GTEST_SKIP() << "no System V shared memory table here";
    PrivateXvfb display({320, 240, {}});
    DisplayVariable shown(display.name());
    // The kit's server wrapper as the tunnel helper starts it, its log kept to see it ready.
    TempFolder folder("server");
    const std::string log = folder.path() + "/server.log";
    write_text_file(folder.path() + "/serve", "#!/bin/sh\nexec '" QUORVIN_X11VNC_WRAPPER
                                         "' -ultradsm -nopw -rfbport 0 -forever -localhost 2>'" +
                                             log + "'\n");
    const int pid = run_program_with_list("/bin", "sh", {folder.path() + "/serve"}, false);
    ASSERT_TRUE(eventually(
        [&] {
            std::ifstream in(log);
            return std::string(std::istreambuf_iterator<char>(in), {}).find("screen setup finished") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)))
        << "x11vnc did not set up its screen";
    ASSERT_GT(segments_made_by(pid), 0) << "x11vnc made no shared memory here; nothing to check";

    stop_screen_sharing("123456789");
    EXPECT_TRUE(eventually([&] { return !is_listed(pid); }));
    // The server's images go once it has detached them from the X server.
    EXPECT_TRUE(eventually([&] { return segments_made_by(pid) == 0; }, std::chrono::seconds(10)))
        << segments_made_by(pid) << " segments of the server are left behind";
}

} // namespace
