// SPDX-License-Identifier: GPL-2.0-or-later
// Two support sessions in a row through copies of the built kits: the user side registers and
// shows its number, the number is typed into the admin side's window, the viewer shows the
// user's screen, and closing the viewer ends the user side and withdraws its number.

#include "session_fixture.h"
#include "session_round.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

using namespace e2e;
using namespace harness;

// Pure colours survive the viewer's 8-bit colour mode unchanged.
constexpr Colour red{0xff, 0, 0}, blue{0, 0, 0xff}, green{0, 0xff, 0}, magenta{0xff, 0, 0xff};

class SessionEndToEnd : public SessionFixture {
protected:
    void SetUp() override
    {
        set_up({.programs = {"Xvfb", "x11vnc", "ssvncviewer", "xdotool"},
                .folder_stem = "quorvin session e2e",
                .kits = false});
    }
};

TEST_F(SessionEndToEnd, TheBrokerProbeTellsAKeptNumberFromAnUnknownOne)
{
    const std::string kept = services_->number_left_behind();
    EXPECT_TRUE(services_->knows_number(kept));
    EXPECT_FALSE(services_->knows_number(kept == "123456789" ? "987654321" : "123456789"));
}

TEST_F(SessionEndToEnd, TwoSessionsInARowThroughTheRealKits)
{
    Kit user_kit("user", host_, folder_), admin_kit("admin", host_, folder_);
    const SessionParts parts{*services_, *user_display_, *admin_display_, user_kit, admin_kit, folder_};
    auto admin = admin_kit.start(*admin_display_);
    const std::string window = admin_ready(parts);
    ASSERT_FALSE(window.empty());

    std::set<std::string> numbers;
    for (const Round round : {Round{red, blue}, Round{green, magenta}}) {
        SCOPED_TRACE("round " + std::to_string(numbers.size() + 1));
        const std::string number = session_round(parts, *admin, window, round);
        ASSERT_FALSE(number.empty());
        EXPECT_TRUE(numbers.insert(number).second) << number << " came again";
    }
}

// A person on X11 with a Wayland compositor beside (a nested one, or one left running): the
// helper sees the X display, not the compositor, and no refusal comes.
TEST_F(SessionEndToEnd, AnX11SessionBesideALiveCompositorSharesTheXDisplay)
{
    if (!compositor_available())
        GTEST_SKIP() << "sway, swaybg, grim, wayvnc or socat is not installed";
    const Compositor beside({{640, 480, green}}, false, folder_);
    Kit user_kit("user", host_, folder_), admin_kit("admin", host_, folder_);
    const SessionParts parts{
        *services_,
        *user_display_,
        *admin_display_,
        user_kit,
        admin_kit,
        folder_,
        {"/usr/bin/env", "WAYLAND_DISPLAY=" + beside.runtime_dir() + "/" + beside.socket(), "XDG_SESSION_TYPE=x11"}};
    auto admin = admin_kit.start(*admin_display_);
    const std::string window = admin_ready(parts);
    ASSERT_FALSE(window.empty());
    EXPECT_FALSE(session_round(parts, *admin, window, Round{red, blue}).empty()) << "sway:\n" << beside.log();
}

} // namespace
