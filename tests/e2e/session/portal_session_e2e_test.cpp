// SPDX-License-Identifier: GPL-2.0-or-later
// Support sessions whose user side runs on a Wayland desktop that shares only through the
// desktop portal, as GNOME and KDE do: a headless weston (a live compositor without screen
// copy) and our portal on the session bus, which hands out a real PipeWire stream of a known
// picture and records the input calls. The real broker, repeater, helpers and viewer; the
// admin kit and the user side's window on Xvfb.

#include "portal_rig.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

using namespace e2e;
using namespace harness;
namespace fs = std::filesystem;

constexpr Colour red{0xff, 0, 0}, blue{0, 0, 0xff};
constexpr int shared_width = 800, shared_height = 600;

// A live Wayland compositor that, like GNOME's and KDE's, offers no screen-copy protocol.
class Weston {
public:
    explicit Weston(const std::string& folder) : runtime_(folder + "/weston-runtime")
    {
        fs::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        server_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/weston", "--backend=headless-backend.so", "--socket=" + socket_,
                                     "--idle-time=0", "--no-config"},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_}}, folder + "/weston.log");
        if (!eventually([&] { return fs::exists(runtime_ + "/" + socket_); }, 15s))
            throw std::runtime_error("weston did not start: " + server_->error_output());
        // weston binds its socket before it has loaded its backend and shell; the user side gives
        // a compositor 2 s to answer and takes a silent one for none (and shares X11 instead).
        const std::string answers = "XDG_RUNTIME_DIR=" + harness::quoted(runtime_) + " WAYLAND_DISPLAY=" + socket_ +
                                    " timeout 5 weston-info >/dev/null 2>&1";
        if (!eventually([&] { return run(answers) == 0; }, 30s))
            throw std::runtime_error("weston does not answer: " + server_->error_output());
    }
    std::map<std::string, std::string> environment() const
    {
        // A Wayland session, as GNOME's and KDE's login managers name it; the X display beside stands for XWayland.
        return {{"XDG_RUNTIME_DIR", runtime_}, {"WAYLAND_DISPLAY", socket_}, {"XDG_SESSION_TYPE", "wayland"}};
    }

private:
    std::string runtime_, socket_ = "wayland-quorvin";
    std::unique_ptr<Process> server_;
};

std::string first_window(const Display& display, const std::string& name_pattern)
{
    const std::string found = command_output("DISPLAY=" + display.name() + " xdotool search --onlyvisible --name '" +
                                             name_pattern + "' 2>/dev/null");
    return found.substr(0, found.find('\n'));
}

class PortalSessionEndToEnd : public SessionFixture {
protected:
    void SetUp() override
    {
        if (!portal_test::portal_desktop_available())
            GTEST_SKIP() << "dbus-daemon, pipewire or python3-dbus is missing";
        set_up({.programs = {"Xvfb", "ssvncviewer", "xdotool", "weston", "weston-info"},
                .folder_stem = "quorvin-portal-e2e",
                .user_display = Size{640, 480}});
        if (!IsSkipped())
            weston_ = std::make_unique<Weston>(folder_);
    }

    std::string logs() const
    {
        return "\nbroker:\n" + services_->broker_log() + "\nrepeater:\n" + services_->repeater_log() +
               "\nuser activity:\n" + user_kit_->activity_log() + "\nadmin activity:\n" + admin_kit_->activity_log() +
               "\nuser side:\n" + read_text_file(folder_ + "/user.log") + (desktop_ ? desktop_->log() : std::string()) +
               "\nfiles in " + folder_;
    }

    // Starts both sides on a portal desktop answering `answer` and types the user side's
    // number into the admin window. False when a side did not come up.
    bool connect(const std::string& answer)
    {
        portal_test::Picture picture;
        picture.width = shared_width;
        picture.height = shared_height;
        picture.halves = "ff0000:0000ff";
        portal_test::PortalAnswer portal_answer;
        portal_answer.answer = answer;
        fs::create_directories(folder_ + "/desktop");
        desktop_ = std::make_unique<portal_test::PortalDesktop>(folder_ + "/desktop", picture, portal_answer);

        admin_ = admin_kit_->start(*admin_display_);
        std::string window;
        EXPECT_TRUE(eventually([&] { return !(window = admin_window(*admin_display_)).empty(); }, 20s))
            << "no admin window";
        EXPECT_TRUE(eventually([&] { return admin_kit_->has_repeater(); }, 20s)) << "no repeater for the admin side";
        auto environment = weston_->environment();
        for (const auto& [name, value] : desktop_->environment())
            environment[name] = value;
        user_ = user_kit_->start(*user_display_, environment);
        std::string number;
        EXPECT_TRUE(eventually([&] { return !(number = user_kit_->number()).empty(); }, 20s))
            << "the user side got no number" << logs();
        if (number.empty() || window.empty())
            return false;
        number_ = number;
        return type_number_and_enter(*admin_display_, window, number);
    }

    std::string number_;
    std::unique_ptr<Weston> weston_;
    std::unique_ptr<portal_test::PortalDesktop> desktop_;
    std::unique_ptr<Process> admin_, user_;
};

TEST_F(PortalSessionEndToEnd, TheViewerShowsThePortalsPictureAndItsClickAndKeyReachTheDesktop)
{
    ASSERT_TRUE(connect("allow"));
    const Pattern pattern{red, blue, long(shared_width / 2) * shared_height, long(shared_width / 2) * shared_height};
    const bool shown = eventually([&] { return shows(*admin_display_, pattern); }, 30s);
    if (!shown)
        admin_display_->save_png(folder_ + "/admin-screen.png");
    ASSERT_TRUE(shown) << "the viewer does not show the portal's picture; admin screen in " << folder_
                       << "/admin-screen.png" << logs();
    // The tool's window says that the screen is shown, read off a screenshot of it.
    if (text_reader_available()) {
        const std::string user_window = tool_window(*user_display_);
        std::string seen;
        EXPECT_TRUE(eventually(
            [&] {
                seen = window_text(*user_display_, user_window, folder_ + "/user-window.png");
                return seen.find("Your screen is being shown to your helper. Close this window to stop.") !=
                       std::string::npos;
            },
            10s))
            << seen;
    }

    const std::string viewer = first_window(*admin_display_, "^SSVNC: ");
    ASSERT_FALSE(viewer.empty()) << "no viewer window";
    const std::string xdotool = "DISPLAY=" + admin_display_->name() + " xdotool ";
    ASSERT_EQ(run(xdotool + "windowfocus --sync " + viewer + " mousemove --window " + viewer + " 100 50 click 1"), 0);
    ASSERT_EQ(run(xdotool + "key k"), 0);
    ASSERT_TRUE(eventually([&] { return desktop_->calls_of("NotifyKeyboardKeysym").size() >= 2; }, 10s))
        << "the key did not reach the portal" << logs();

    const auto keys = desktop_->calls_of("NotifyKeyboardKeysym");
    EXPECT_EQ(keys[0].arguments, (std::vector<double>{'k', 1}));
    EXPECT_EQ(keys[1].arguments, (std::vector<double>{'k', 0}));
    const auto buttons = desktop_->calls_of("NotifyPointerButton");
    ASSERT_EQ(buttons.size(), 2u) << "one click";
    EXPECT_EQ(buttons[0].arguments, (std::vector<double>{0x110, 1}));
    EXPECT_EQ(buttons[1].arguments, (std::vector<double>{0x110, 0}));
    // Where the pointer was when it clicked: the viewer's window shows the shared screen from its corner.
    std::vector<double> at_click;
    for (const auto& call : desktop_->calls()) {
        if (call.method == "NotifyPointerButton")
            break;
        if (call.method == "NotifyPointerMotionAbsolute")
            at_click = call.arguments;
    }
    ASSERT_EQ(at_click.size(), 3u) << "no pointer motion before the click";
    EXPECT_EQ(at_click[1], 100);
    EXPECT_EQ(at_click[2], 50);

    const auto viewer_process = viewer_below(admin_->pid());
    ASSERT_TRUE(viewer_process) << "no viewer process below the admin side";
    kill(*viewer_process, SIGTERM);
    EXPECT_TRUE(user_->wait_exit(10s)) << "the user side runs on after the viewer closed" << logs();
    EXPECT_EQ(desktop_->calls_of("Close").size(), 1u) << "the desktop still shows the sharing";
    EXPECT_FALSE(services_->knows_number(number_)) << "the broker still holds " << number_;
}

TEST_F(PortalSessionEndToEnd, ARefusalInThePortalShowsTheMessageAndEndsTheUserSide)
{
    ASSERT_TRUE(connect("refuse"));
    std::string message;
    ASSERT_TRUE(eventually([&] { return !(message = first_window(*user_display_, "^Quorvin Instant$")).empty(); }, 30s))
        << "no message on the user side" << logs();
    EXPECT_TRUE(user_->running()) << "the user side ended before the person could read why";
    EXPECT_LT(admin_display_->pixels_near(red), 1000) << "something was shared";
    EXPECT_TRUE(desktop_->calls_of("OpenPipeWireRemote").empty()) << "the stream was opened";
    EXPECT_EQ(desktop_->calls_of("Start").size(), 1u) << "asked the person more than once";

    const std::string xdotool = "DISPLAY=" + user_display_->name() + " xdotool ";
    ASSERT_EQ(run(xdotool + "windowfocus --sync " + message + " key Return"), 0);
    EXPECT_TRUE(user_->wait_exit(10s)) << "the user side runs on after the message" << logs();
    EXPECT_FALSE(services_->knows_number(number_)) << "the broker still holds " << number_;
    EXPECT_TRUE(admin_->running()) << "the admin side ended with the session";
}

} // namespace
