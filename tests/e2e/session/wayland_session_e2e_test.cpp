// SPDX-License-Identifier: GPL-2.0-or-later
// Support sessions whose user side runs in a headless sway session: the user kit inside it
// (its window drawn through the compositor), the real broker, repeater and helpers, and the
// admin kit on Xvfb. The admin display must show the Wayland output, a key typed into the
// viewer must reach the compositor, and closing the viewer must end the user side with
// nothing of it left.

#include "session/x_server_kind.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace {

using namespace e2e;
using namespace harness;
namespace fs = std::filesystem;

constexpr Colour green{0, 0xff, 0}, red{0xff, 0, 0}, magenta{0xff, 0, 0xff};

class WaylandSessionEndToEnd : public SessionFixture {
protected:
    void SetUp() override
    {
        if (!compositor_available())
            GTEST_SKIP() << "sway, swaybg, grim, wayvnc or socat is not installed";
        set_up({.programs = {"Xvfb", "ssvncviewer", "xdotool"},
                .folder_stem = "quorvin-wayland-e2e",
                .user_display = std::nullopt});
    }

    std::string logs(const Compositor& session) const
    {
        return "\nbroker:\n" + services_->broker_log() + "\nrepeater:\n" + services_->repeater_log() +
               "\nuser activity:\n" + user_kit_->activity_log() + "\nadmin activity:\n" + admin_kit_->activity_log() +
               "\nsway:\n" + session.log() + "\nuser side:\n" + read_text_file(folder_ + "/user.log") + "\nfiles in " +
               folder_;
    }

    // Starts both sides, types the user side's number into the admin window and waits until
    // the viewer shows `shared`, the colour of the output that must be shared. Returns the
    // user side's number.
    std::string connect(const Compositor& session, Colour shared)
    {
        admin_ = admin_kit_->start(*admin_display_);
        std::string window;
        EXPECT_TRUE(eventually([&] { return !(window = admin_window(*admin_display_)).empty(); }, 20s))
            << "no admin window";
        EXPECT_TRUE(eventually([&] { return admin_kit_->has_repeater(); }, 20s)) << "no repeater for the admin side";
        user_ = user_kit_->start(session);
        std::string number;
        EXPECT_TRUE(eventually([&] { return !(number = user_kit_->number()).empty(); }, 20s))
            << "the user side got no number" << logs(session);
        if (number.empty() || window.empty())
            return {};

        shared_pixels_ = session.pixels_near(shared);
        EXPECT_GT(shared_pixels_, 800 * 600 / 2) << "the background is not on the output";
        EXPECT_LT(admin_display_->pixels_near(shared), shared_pixels_ / 10) << "the admin display shows it already";
        EXPECT_TRUE(type_number_and_enter(*admin_display_, window, number));
        const bool shown =
            eventually([&] { return admin_display_->pixels_near(shared) >= shared_pixels_ * 9 / 10; }, 30s);
        if (!shown)
            admin_display_->save_png(folder_ + "/admin-screen.png");
        EXPECT_TRUE(shown) << "the viewer does not show the Wayland output; admin screen in " << folder_
                           << "/admin-screen.png" << logs(session);
        return shown ? number : std::string();
    }

    // Closes the viewer; the user side must end and leave no process, folder or number behind.
    void close_viewer_and_expect_nothing_left(const Compositor& session, const std::string& number)
    {
        const auto viewer = viewer_below(admin_->pid());
        ASSERT_TRUE(viewer) << "no viewer process below the admin side";
        kill(*viewer, SIGTERM);
        EXPECT_TRUE(user_->wait_exit(10s)) << "the user side runs on after the viewer closed" << logs(session);
        // Every program of the user side names a path of the kit or of the server's socket.
        const auto left_behind = [&] {
            std::string lines;
            for (const std::string& word : {user_kit_->folder() + "/", std::string("/quorvin-wayvnc.")})
                for (const auto& line : processes_of(session.user(), word))
                    lines += line + "\n";
            return lines;
        };
        EXPECT_TRUE(eventually([&] { return left_behind().empty(); }, 5s)) << "left behind:\n" << left_behind();
        bool folder_left = false;
        for (const auto& entry : fs::directory_iterator(session.runtime_dir()))
            folder_left |= entry.path().filename().string().starts_with("quorvin-wayvnc.");
        EXPECT_FALSE(folder_left) << "the server's socket folder is left in " << session.runtime_dir();
        EXPECT_FALSE(services_->knows_number(number)) << "the broker still holds " << number;
        EXPECT_TRUE(admin_->running()) << "the admin side ended with the session";
    }

    std::unique_ptr<Process> admin_, user_;
    long shared_pixels_ = 0;
};

// The window the viewer shows the remote desktop in, on the admin display.
std::string viewer_window(const Display& display)
{
    const std::string found =
        command_output("DISPLAY=" + display.name() + " xdotool search --onlyvisible --name '^SSVNC: ' 2>/dev/null");
    return found.substr(0, found.find('\n'));
}

bool type_key_into(const Display& display, const std::string& window, const std::string& key)
{
    const std::string xdotool = "DISPLAY=" + display.name() + " xdotool ";
    return run(xdotool + "windowfocus --sync " + window) == 0 && run(xdotool + "key " + key) == 0;
}

TEST_F(WaylandSessionEndToEnd, TheViewerShowsTheSwayOutputAndTypesIntoIt)
{
    Compositor session({{800, 600, green}}, false, folder_);
    const std::string number = connect(session, green);
    ASSERT_FALSE(number.empty());

    // What the compositor says of the tool's window: a Wayland window of its own, not XWayland's.
    EXPECT_TRUE(std::regex_search(session.window_tree(),
                                  std::regex(R"("name": "Instant connect[^"]*"[^{}]*"shell": "xdg_shell")")))
        << session.window_tree();
    // The tool's window says that the screen is shown, read off the output as the person sees it.
    if (text_reader_available()) {
        std::string seen;
        EXPECT_TRUE(eventually(
            [&] {
                session.save_png(folder_ + "/user-output.png");
                seen = text_in_picture(folder_ + "/user-output.png");
                return seen.find("Your screen is being shown to your helper. Close this window to stop.") !=
                       std::string::npos;
            },
            10s))
            << seen;
        if (const std::string path = guide_picture("user-sharing-wayland.png"); !path.empty())
            fs::copy_file(folder_ + "/user-output.png", path, fs::copy_options::overwrite_existing);
    }

    std::string window;
    ASSERT_TRUE(eventually([&] { return !(window = viewer_window(*admin_display_)).empty(); }, 10s))
        << "no viewer window" << command_output("DISPLAY=" + admin_display_->name() + " xwininfo -root -tree");
    EXPECT_FALSE(session.key_reached("k"));
    ASSERT_TRUE(type_key_into(*admin_display_, window, "k"));
    EXPECT_TRUE(eventually([&] { return session.key_reached("k"); }, 10s))
        << "the key did not reach sway" << logs(session);

    close_viewer_and_expect_nothing_left(session, number);
}

// XWayland beside the compositor gives the session an X display too, but its root is not
// what the person sees. Of two outputs the first is shared.
TEST_F(WaylandSessionEndToEnd, WithXWaylandAndTwoOutputsTheFirstOutputIsShared)
{
    Compositor session({{800, 600, green}, {640, 480, red}}, true, folder_);
    ASSERT_FALSE(session.x_display().empty());
    Process paint(session.session_command({"xsetroot", "-solid", "#ff00ff"}), {}, folder_ + "/xsetroot.log");
    ASSERT_EQ(paint.wait_exit(10s), 0) << paint.error_output();

    const std::string number = connect(session, green);
    ASSERT_FALSE(number.empty());
    EXPECT_LT(admin_display_->pixels_near(red), 640 * 480 / 10) << "the second output is shown";
    EXPECT_LT(admin_display_->pixels_near(magenta), 800 * 600 / 10) << "the X root is shown";

    close_viewer_and_expect_nothing_left(session, number);
}

// What the user side reads of an X display beside a compositor: XWayland, or a server of its own.
TEST(XServerKind, XWaylandIsToldFromAnXServerOfItsOwn)
{
    if (!compositor_available())
        GTEST_SKIP() << "sway, swaybg, grim, wayvnc or socat is not installed";
    const std::string folder = temporary_folder("quorvin-xwayland");
    const Compositor session({{640, 480, green}}, true, folder);
    ASSERT_FALSE(session.x_display().empty());
    // XWayland takes connections from its session's user only; this test may run as another.
    const std::string self = ::getpwuid(::geteuid())->pw_name;
    Process let_in(session.session_command({"xhost", "+si:localuser:" + self}), {}, folder + "/xhost.log");
    ASSERT_EQ(let_in.wait_exit(10s), 0) << let_in.error_output();
    EXPECT_EQ(quorvin::session::x_server_is_xwayland(session.x_display()), true);
    const Display own(320, 240, folder);
    EXPECT_EQ(quorvin::session::x_server_is_xwayland(own.name()), false);
}

} // namespace
