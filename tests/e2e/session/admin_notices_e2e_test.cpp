// SPDX-License-Identifier: GPL-2.0-or-later
// What the admin side tells its person when a session goes wrong, through copies of the built kits
// on two Xvfb displays, read off the admin display as a person reads it: a number nobody holds,
// the person on the other side exiting mid-session, and a desktop that shares its picture only.
// With QUORVIN_DOCS_SCREENSHOTS set to a folder, each notice is saved there for the user guide.

#include "session_fixture.h"
#include "session_round.h"
#include "window_reading.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

using namespace e2e;
using namespace harness;
using Clock = std::chrono::steady_clock;

constexpr Colour red{0xff, 0, 0}, blue{0, 0, 0xff};
const std::string notice_title = "Quorvin Instant";
const std::map<std::string, std::string> english = {{"LANGUAGE", "en_US"}, {"LANG", "C.UTF-8"}};

std::vector<std::string> own_machine_view()
{
    std::vector<std::string> launcher = {command_output("command -v unshare"), "--pid", "--fork", "--mount-proc"};
    if (geteuid() != 0)
        launcher.insert(launcher.begin() + 1, {"--user", "--map-root-user"});
    return launcher;
}

bool own_machine_view_works()
{
    std::vector<std::string> words = own_machine_view();
    std::string command;
    for (const std::string& word : words)
        command += word + " ";
    return run(command + "true >/dev/null 2>&1") == 0;
}

class AdminNoticesEndToEnd : public SessionFixture {
protected:
    void SetUp() override
    {
        if (!own_machine_view_works())
            GTEST_SKIP() << "this system gives no process namespace to the user side";
        if (!window_reading_available())
            GTEST_SKIP() << "xprop, ImageMagick or tesseract is not installed";
        set_up({.programs = {"Xvfb", "x11vnc", "ssvncviewer", "xdotool", "unshare"},
                .folder_stem = "quorvin admin notices e2e"});
        if (IsSkipped())
            return;
        parts_ = std::make_unique<SessionParts>(
            SessionParts{*services_, *user_display_, *admin_display_, *user_kit_, *admin_kit_, folder_});
    }

    // The notice on the admin display that shows `words`, within `timeout`; empty when none came.
    std::string notice_showing(const std::string& words, std::chrono::seconds timeout)
    {
        std::string notice;
        eventually([&] { return !(notice = window_showing(*admin_display_, notice_title, words)).empty(); }, timeout);
        if (notice.empty()) {
            admin_display_->save_png(folder_ + "/admin-screen.png");
            std::string seen;
            for (const std::string& window : windows_titled(*admin_display_, notice_title))
                seen += "\n" + window + ": " + text_seen_in(*admin_display_, window);
            ADD_FAILURE() << "no notice showing \"" << words << "\"; windows titled " << notice_title << ":" << seen
                          << "\nadmin screen in " << folder_ << "/admin-screen.png" << session_logs(*parts_);
        }
        return notice;
    }

    void expect_a_plain_notice(const std::string& notice, const std::string& guide_picture)
    {
        EXPECT_FALSE(modal_window(*admin_display_, notice)) << "the notice is modal";
        if (const char* docs = std::getenv("QUORVIN_DOCS_SCREENSHOTS"))
            save_window_png(*admin_display_, notice, std::string(docs) + "/" + guide_picture);
    }

    // A user side whose session runs, seen in the admin side's viewer; the user side's process.
    // The user side stops its session's programs by their words among every process it sees: on
    // one machine it would stop the admin side's helper too, as it never could from a machine of
    // its own. A process namespace of its own gives it that view here.
    std::unique_ptr<Process> joined_session(Process& admin, const std::string& window,
                                            const std::vector<std::string>& launcher = own_machine_view())
    {
        user_display_->paint_halves(red, blue);
        auto user = user_kit_->start(*user_display_, english, launcher);
        std::string number;
        if (!eventually([&] { return !(number = user_kit_->number()).empty(); }, 20s)) {
            ADD_FAILURE() << "the user side got no number" << session_logs(*parts_);
            return user;
        }
        const Pattern pattern = pattern_seen_on(*user_display_, red, blue);
        EXPECT_TRUE(type_number_and_enter(*admin_display_, window, number));
        EXPECT_TRUE(eventually([&] { return shows(*admin_display_, pattern); }, 30s))
            << "the viewer does not show the user display" << session_logs(*parts_);
        EXPECT_TRUE(viewer_below(admin.pid()).has_value());
        return user;
    }

    std::unique_ptr<SessionParts> parts_;
};

TEST_F(AdminNoticesEndToEnd, ANumberNobodyHoldsIsToldAndNothingIsLeftWaiting)
{
    auto admin = admin_kit_->start(*admin_display_, english);
    const std::string window = admin_ready(*parts_);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(type_number_and_enter(*admin_display_, window, "314159265"));
    const auto typed = Clock::now();
    ASSERT_TRUE(eventually([&] { return viewer_below(admin->pid()).has_value(); }, 10s)) << session_logs(*parts_);

    const std::string notice = notice_showing("Nobody answered", 25s);
    ASSERT_FALSE(notice.empty());
    EXPECT_LE(Clock::now() - typed, 25s) << "the notice came late";
    const std::string text = text_seen_in(*admin_display_, notice);
    EXPECT_NE(text.find("314 159 265"), std::string::npos) << text;
    EXPECT_NE(text.find("try again"), std::string::npos) << text;
    expect_a_plain_notice(notice, "admin-nobody-answered.png");
    EXPECT_TRUE(eventually([&] { return !any_below(admin->pid()); }, 5s)) << "the helper or the viewer waits on";
    EXPECT_TRUE(
        eventually([&] { return services_->repeater_log().find("left while waiting") != std::string::npos; }, 5s))
        << "the repeater still holds the number" << services_->repeater_log();
    EXPECT_TRUE(admin->running());
    EXPECT_FALSE(admin_window(*admin_display_).empty()) << "the admin window went";
}

// Both as it goes between two machines (the user side sees only its own processes) and on one
// machine, where the user side's stop by the session's words kills the admin side's helper too.
TEST_F(AdminNoticesEndToEnd, ThePersonExitingMidSessionIsToldOnTheAdminSide)
{
    auto admin = admin_kit_->start(*admin_display_, english);
    const std::string window = admin_ready(*parts_);
    ASSERT_FALSE(window.empty());
    for (const bool one_machine : {false, true}) {
        SCOPED_TRACE(one_machine ? "both sides on one machine" : "each side on a machine of its own");
        user_kit_->forget_activity_log();
        auto user = joined_session(*admin, window, one_machine ? std::vector<std::string>{} : own_machine_view());
        ASSERT_FALSE(HasFailure());

        // The person presses Esc in their window, which exits as the exit button does.
        const std::string user_window = admin_window(*user_display_);
        ASSERT_FALSE(user_window.empty());
        ASSERT_EQ(
            run("DISPLAY=" + user_display_->name() + " xdotool windowfocus --sync " + user_window + " key Escape"), 0);
        EXPECT_TRUE(user->wait_exit(10s)) << "the user side did not exit" << session_logs(*parts_);

        const std::string notice = notice_showing("ended on the other side", 15s);
        ASSERT_FALSE(notice.empty());
        if (!one_machine)
            expect_a_plain_notice(notice, "admin-ended-by-partner.png");
        EXPECT_TRUE(eventually([&] { return !any_below(admin->pid()); }, 5s)) << "admin side programs left behind";
        EXPECT_TRUE(admin->running());
        // OK closes the notice, as the person would.
        EXPECT_EQ(run("DISPLAY=" + admin_display_->name() + " xdotool windowfocus --sync " + notice + " key Return"),
                  0);
        EXPECT_TRUE(eventually(
            [&] {
                const auto shown = windows_titled(*admin_display_, notice_title);
                return std::find(shown.begin(), shown.end(), notice) == shown.end();
            },
            10s))
            << "the notice stays after OK";
    }
}

TEST_F(AdminNoticesEndToEnd, ADesktopThatSharesThePictureOnlyIsToldOnTheAdminSide)
{
    // The test writes in the server's note what a desktop that granted no pointer or keyboard
    // makes the server write once the picture flows.
    user_kit_->reveal_server_note();
    auto admin = admin_kit_->start(*admin_display_, english);
    const std::string window = admin_ready(*parts_);
    ASSERT_FALSE(window.empty());
    auto user = joined_session(*admin, window);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(user_kit_->report_view_only()) << "the server command had no note";

    const std::string notice = notice_showing("cannot control it", 15s);
    ASSERT_FALSE(notice.empty());
    expect_a_plain_notice(notice, "admin-view-only.png");
    // The notice stands in front of part of the viewer; the rest of the picture is still there.
    const Pattern pattern = pattern_seen_on(*user_display_, red, blue);
    EXPECT_GT(admin_display_->pixels_near(red), pattern.left_pixels / 2) << "the picture went";
    EXPECT_GT(admin_display_->pixels_near(blue), pattern.right_pixels / 2) << "the picture went";
    EXPECT_TRUE(user->running()) << "the session ended with the notice";
    const auto viewer = viewer_below(admin->pid());
    ASSERT_TRUE(viewer.has_value());
    kill(*viewer, SIGTERM);
    EXPECT_TRUE(user->wait_exit(10s)) << session_logs(*parts_);
}

} // namespace
