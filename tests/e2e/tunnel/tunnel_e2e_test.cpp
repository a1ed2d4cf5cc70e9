// SPDX-License-Identifier: GPL-2.0-or-later
// User side and admin side of one session, each on its own Xvfb display, joined by the
// repeater: the admin display must come to show what is drawn on the user display.

#include "private_xvfb.h"
#include "process_harness.h"
#include "shell_commands.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace harness;
namespace fs = std::filesystem;

const std::string number = "274019385";
constexpr int user_width = 640, user_height = 480;

struct Colour {
    int r, g, b;
};
constexpr Colour left_colour{0xd0, 0x20, 0x20}, right_colour{0x20, 0xc0, 0x40};

// Pixels of the screenshot within a small distance of each colour.
std::pair<long, long> pattern_pixels(const PrivateXvfb& display, const std::string& folder)
{
    const std::string shot = folder + "/shot.rgb";
    fs::remove(shot);
    if (run("import -display " + display.name() + " -window root -depth 8 rgb:" + quoted(shot) + " 2>/dev/null") != 0)
        return {0, 0};
    const std::string pixels = read_text_file(shot);
    auto near = [](const unsigned char* p, Colour c) {
        return std::abs(p[0] - c.r) < 24 && std::abs(p[1] - c.g) < 24 && std::abs(p[2] - c.b) < 24;
    };
    long left = 0, right = 0;
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
        const auto* p = reinterpret_cast<const unsigned char*>(pixels.data() + i);
        left += near(p, left_colour);
        right += near(p, right_colour);
    }
    return {left, right};
}

bool shows_pattern(const PrivateXvfb& display, const std::string& folder)
{
    const auto [left, right] = pattern_pixels(display, folder);
    const long half = user_width / 2 * user_height;
    return left > half * 9 / 10 && right > half * 9 / 10;
}

std::string make_kit(const std::string& folder, const std::string& name, const std::string& role,
                     const std::string& wrapper)
{
    const std::string app_dir = folder + "/" + name + "/";
    fs::create_directories(app_dir + "ssvnc");
    const std::string built = std::string(QUORVIN_TEST_KIT_DIR) + "/" + role + "/ssvnc/";
    for (const std::string& program : {std::string("ultravnc_dsm_helper"), wrapper})
        fs::copy_file(built + program, app_dir + "ssvnc/" + program);
    return app_dir;
}

// The repeater on a loopback address of its own, so that the tool's fixed ports 5500 and
// 5901 clash with no other test. Where a repeater elsewhere holds those ports on every
// address, ports the system picks stand in; the argument texts keep their form.
std::unique_ptr<RepeaterProcess> repeater_on_own_address(std::string& host)
{
    const int pid = static_cast<int>(getpid());
    host = "127." + std::to_string(40 + pid % 200) + "." + std::to_string(1 + (pid / 200) % 250) + ".7";
    try {
        return std::make_unique<RepeaterProcess>(
            std::vector<std::string>{"--viewer-port", "5901", "--server-port", "5500"}, host);
    } catch (const std::exception&) {
        return std::make_unique<RepeaterProcess>(std::vector<std::string>{}, host);
    }
}

TEST(TunnelEndToEnd, TheAdminDisplayShowsWhatIsDrawnOnTheUserDisplay)
{
    for (const char* program : {"Xvfb", "x11vnc", "ssvncviewer", "import", "convert", "display"})
        if (!on_path(program))
            GTEST_SKIP() << program << " is not installed";

    const std::string folder = temporary_folder("quorvin e2e");
    PrivateXvfb user_display({user_width, user_height, folder + "/xvfb-user.log"});
    PrivateXvfb admin_display({800, 600, folder + "/xvfb-admin.log"});

    const std::string picture = folder + "/pattern.png";
    ASSERT_EQ(run("convert -size 320x480 xc:'#d02020' -size 320x480 xc:'#20c040' +append " + quoted(picture)), 0);
    // display reports a failure after setting the root background; the screenshot decides.
    run("DISPLAY=" + user_display.name() + " display -window root " + quoted(picture) + " 2>/dev/null");
    ASSERT_TRUE(shows_pattern(user_display, folder)) << "the pattern is not on the user display";
    ASSERT_FALSE(shows_pattern(admin_display, folder));

    std::string host;
    auto repeater = repeater_on_own_address(host);
    ASSERT_TRUE(repeater) << "no free loopback address for the repeater";

    // Both folders contain a blank, so the tool quotes the program paths with single quotes.
    const std::string user_dir = make_kit(folder, "user kit", "user", "x11vnc");
    const std::string admin_dir = make_kit(folder, "admin kit", "admin", "vncviewer");
    const std::vector<std::string> viewer_arguments = {
        admin_dir + "ssvnc/ultravnc_dsm_helper",
        "securevnc",
        "none",
        "5901",
        host + ":" + std::to_string(repeater->viewer_port()),
        "-id",
        number,
        "-cmd",
        "'" + admin_dir + "ssvnc/vncviewer' -encodings zrle -ultradsm -bgr565 -scale 1.0 -noraiseonbeep"};
    const std::vector<std::string> server_arguments = {
        user_dir + "ssvnc/ultravnc_dsm_helper",
        "repeater:rev:securevnc",
        "none",
        "5500",
        host + ":" + std::to_string(repeater->server_port()),
        "-id",
        number,
        "-cmd",
        "'" + user_dir + "ssvnc/x11vnc' -ultrafilexfer -ultradsm -nopw -rfbport 0 -connect_or_exit"};

    Process admin(viewer_arguments, {{"DISPLAY", admin_display.name()}}, folder + "/admin.log");
    ASSERT_TRUE(eventually([&] { return repeater->log().find("waits") != std::string::npos; }, 10s)) << repeater->log();
    Process user(server_arguments, {{"DISPLAY", user_display.name()}}, folder + "/user.log");

    // A screenshot holds the X server for a moment; asking once a second leaves the viewer room to draw.
    const bool shown = eventually(
        [&] {
            std::this_thread::sleep_for(1s);
            return shows_pattern(admin_display, folder);
        },
        45s);
    const auto [left, right] = pattern_pixels(admin_display, folder);
    EXPECT_TRUE(shown) << "pattern pixels on the admin display: " << left << " and " << right << "\nrepeater:\n"
                       << repeater->log() << "\nadmin:\n"
                       << admin.error_output() << "\nuser:\n"
                       << user.error_output();

    // Closing the admin side ends the session, and the user side's programs end with it.
    admin.signal(SIGTERM);
    EXPECT_EQ(admin.wait_exit(10s), 0) << admin.error_output();
    EXPECT_EQ(user.wait_exit(15s), 0) << user.error_output();
    if (!HasFailure())
        fs::remove_all(folder);
}

} // namespace
