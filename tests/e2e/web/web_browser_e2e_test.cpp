// SPDX-License-Identifier: GPL-2.0-or-later
// The helper's side in a browser: the user kit on Xvfb with x11vnc, the real broker, repeater and
// quorvin-web over HTTPS, and Debian's Chromium driven through the page. The canvas must show the
// user's display, a click and a key must reach it, closing the page must end the user side, and
// between quorvin-web and the repeater only the tunnel's records may pass. The page tells what the
// admin kit tells, in the kit's words: nobody answered on the number, view-only, the other side ended.

#include "byte_tap.h"
#include "session_rig.h"
#include "tunnel_cipher.h"
#include "ui/widgets/localisation.h"
#include "web_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace {

using namespace e2e;
using namespace harness;
using namespace std::chrono_literals;

constexpr Colour red{0xff, 0, 0}, blue{0, 0, 0xff};

// The tunnel's stream after its handshake must be whole records, one after the other.
bool only_records(const std::string& bytes, std::size_t handshake)
{
    if (bytes.size() < handshake)
        return false;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data()) + handshake;
    const std::size_t size = bytes.size() - handshake;
    try {
        const auto run = quorvin::tunnel::whole_records(at, size);
        // The last record may have been cut by the end of the session.
        return run.count > 0 && size - run.size < quorvin::tunnel::max_record_size;
    } catch (const quorvin::tunnel::CipherError&) {
        return false;
    }
}

int steps_done(const std::string& log, const std::string& name)
{
    const std::regex line("(^|\n)step " + name + " [0-9]+");
    return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

class WebBrowserEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"Xvfb", "x11vnc", "xev", "xdotool", QUORVIN_CHROMIUM})
            if (!on_path(program) && !std::filesystem::exists(program))
                GTEST_SKIP() << program << " is not installed";
        host_ = private_loopback_host();
        if (host_.empty())
            GTEST_SKIP() << "ports 5555, 5500 and 5901 are taken on every loopback address";
        folder_ = temporary_folder("quorvin web e2e");
        user_display_ = std::make_unique<Display>(640, 480, folder_);
        user_display_->paint_halves(red, blue);
        services_ = std::make_unique<Services>(host_, folder_);
        user_kit_ = std::make_unique<Kit>("user", host_, folder_);
    }

    void TearDown() override
    {
        if (!folder_.empty() && !HasFailure())
            std::filesystem::remove_all(folder_);
    }

    // The user side, once it has its number (number_).
    std::unique_ptr<Process> start_user()
    {
        auto user = user_kit_->start(*user_display_);
        EXPECT_TRUE(eventually([&] { return !(number_ = user_kit_->number()).empty(); }, 60s))
            << user_kit_->activity_log();
        return user;
    }

    // The driver of the page in Chromium; `options` go after its fixed arguments.
    std::unique_ptr<Process> start_browser(const web_rig::WebProcess& web, const std::vector<std::string>& options = {})
    {
        const std::string url = "https://127.0.0.1:" + std::to_string(web.port()) + "/";
        // The user side's window covers part of the halves; the canvas must show what is left.
        const double half = user_display_->width() * user_display_->height() / 2.0;
        std::vector<std::string> argv = {QUORVIN_NODE,
                                         QUORVIN_BROWSER_DRIVER,
                                         url,
                                         number_,
                                         folder_,
                                         std::to_string(user_display_->pixels_near(red) / half),
                                         std::to_string(user_display_->pixels_near(blue) / half)};
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<Process>(argv, std::map<std::string, std::string>{}, folder_ + "/browser.log");
    }

    std::string browser_log() const { return read_text_file(folder_ + "/browser.log"); }

    // Whether the driver reached step `name` (the `times`th time) before it exited.
    bool reached(Process& browser, const std::string& name, int times = 1) const
    {
        const auto done = [&] { return steps_done(browser_log(), name) >= times; };
        return eventually([&] { return done() || !browser.running(); }, 150s) && done();
    }

    std::string host_, folder_, number_;
    std::unique_ptr<Display> user_display_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<Kit> user_kit_;
};

TEST_F(WebBrowserEndToEnd, TheHelpersPageShowsAndControlsTheUsersDisplay)
{
    ByteTap tap(host_, 5901);
    auto user = start_user();
    ASSERT_FALSE(number_.empty());
    const std::string number = number_;
    // What reaches the user's display: xev's window in its top left corner, given the keyboard.
    const std::map<std::string, std::string> on_user_display{{"DISPLAY", user_display_->name()}};
    // xev writes to standard output, which the harness does not keep: line by line into its file.
    Process events({"/bin/sh", "-c",
                    "exec stdbuf -oL /usr/bin/xev -geometry 160x120+0+0 -name quorvin-web-events -event button "
                    "-event keyboard >&2"},
                   on_user_display, folder_ + "/xev.log");
    ASSERT_TRUE(eventually(
        [&] {
            Process focus(
                {"/bin/sh", "-c", "xdotool search --sync --onlyvisible --name quorvin-web-events windowfocus"},
                on_user_display, folder_ + "/focus.log");
            return focus.wait_exit(10s) == 0;
        },
        30s))
        << read_text_file(folder_ + "/focus.log");

    web_rig::WebProcess web({.broker_port = 5555,
                             .repeater_viewer_port = tap.port(),
                             .page_folder = QUORVIN_PAGE_DIR,
                             .settings = {{"broker_host", host_}}});
    auto browser = start_browser(web);
    ASSERT_TRUE(reached(*browser, "first-picture")) << browser_log() << "\nweb:\n" << web.log();
    ASSERT_TRUE(reached(*browser, "input-sent")) << browser_log();
    EXPECT_TRUE(std::filesystem::exists(folder_ + "/page.png"));
    const auto xev = [&] { return read_text_file(folder_ + "/xev.log"); };
    EXPECT_TRUE(eventually([&] { return xev().find("ButtonPress event") != std::string::npos; }, 20s)) << xev();
    EXPECT_TRUE(eventually([&] { return xev().find("(keysym 0x71, q)") != std::string::npos; }, 20s)) << xev();

    std::ofstream(folder_ + "/close-page") << "now\n";
    EXPECT_TRUE(reached(*browser, "closed")) << browser_log();
    EXPECT_TRUE(user->wait_exit(60s).has_value()) << "closing the page ends the user side\n"
                                                  << user_kit_->activity_log();
    EXPECT_EQ(browser->wait_exit(60s), 0) << browser_log();

    // Page to repeater: the ID block (250) and the page's hello (33); back: the repeater's greeting
    // (12), the other side's greeting (12) and hello (33). Everything after is records.
    const std::string forward = tap.forward(), backward = tap.backward();
    EXPECT_EQ(forward.substr(0, 250), id_block(number));
    EXPECT_TRUE(only_records(forward, 250 + 33)) << forward.size();
    EXPECT_TRUE(only_records(backward, 12 + 12 + 33)) << backward.size();
    for (const std::string* direction : {&forward, &backward})
        EXPECT_EQ(direction->find("RFB 003."), std::string::npos) << "RFB plaintext passed the repeater";
    EXPECT_GT(backward.size(), 640u * 48u / 8u) << "the picture passed (enciphered)";
    EXPECT_EQ(web.log().find(number), std::string::npos) << web.log();
}

// The admin kit's text for `key` in `lang`, the number in it grouped as the kit writes it.
std::string kit_text(quorvin::ui::LocKey key, const std::string& lang, const std::string& grouped_number = {})
{
    std::string text = quorvin::ui::loc_text(key, lang);
    if (const auto at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, grouped_number);
    return text;
}

// One page in German serves two rounds, as a helper meets them. First a number nobody holds (Enter
// pressed again while it connects), then the right number, the user's desktop turning view-only
// and the person on the other side closing their window. Then the person starts again with a new
// number, their desktop turns view-only again, and this time the helper presses Exit.
TEST_F(WebBrowserEndToEnd, TheHelpersPageTellsWhatTheAdminKitTells)
{
    using quorvin::ui::LocKey;
    user_kit_->reveal_server_note();
    auto user = start_user();
    ASSERT_FALSE(number_.empty());
    const std::string nobody = "314159265";
    ASSERT_NE(number_, nobody);
    // A short wait for the other side: the right number's other side waits at the repeater already.
    web_rig::WebProcess web({.broker_port = 5555,
                             .repeater_viewer_port = 5901,
                             .page_folder = QUORVIN_PAGE_DIR,
                             .settings = {{"broker_host", host_}, {"join_wait_seconds", "15"}}});
    auto browser =
        start_browser(web, {"--language", "de-DE,de", "--steps",
                            "connect=" + nobody + " enter told=nobody_answered connect=" + number_ +
                                " picture told=view_only picture told=ended_by_partner"
                                " connect=@second-number picture told=view_only picture exit told=none close"});
    const auto turn_view_only = [&](int round) {
        ASSERT_TRUE(reached(*browser, "first-picture", round)) << browser_log() << "\nweb:\n" << web.log();
        ASSERT_TRUE(user_kit_->report_view_only()) << "the server command had no note";
    };
    const auto press_escape_in_the_users_window = [&] {
        ASSERT_TRUE(reached(*browser, "picture")) << browser_log();
        const std::string window = tool_window(*user_display_);
        ASSERT_FALSE(window.empty());
        ASSERT_EQ(run("DISPLAY=" + user_display_->name() + " xdotool windowfocus --sync " + window + " key Escape"), 0);
        EXPECT_TRUE(user->wait_exit(30s).has_value()) << "the user side did not exit\n" << user_kit_->activity_log();
    };
    const auto start_again = [&] {
        user_kit_->forget_activity_log();
        user = start_user();
        ASSERT_FALSE(number_.empty());
        write_text_file(folder_ + "/number.part", number_);
        std::filesystem::rename(folder_ + "/number.part", folder_ + "/second-number");
        turn_view_only(2);
    };
    const std::string ready = "state=ready shown=yes clear=yes canvas=no fields=yes connect=yes";
    const std::string viewing = "state=viewing shown=yes clear=yes canvas=yes fields=no connect=no";
    // What the helper sees after each: the state, the text shown and clear of the canvas, the
    // canvas, the number field and Connect usable.
    const struct {
        std::string step;
        std::function<void()> cause;
        std::string text, seen;
        long long sessions_open;
    } told[] = {
        {"told-nobody_answered", [] {}, kit_text(LocKey::loc_nobody_answered, "DE", "314 159 265"), ready, 0},
        {"told-view_only", [&] { turn_view_only(1); }, kit_text(LocKey::loc_view_only_admin, "DE"), viewing, 1},
        {"told-ended_by_partner", press_escape_in_the_users_window, kit_text(LocKey::loc_ended_by_partner, "DE"), ready,
         0},
        {"told-view_only-2", start_again, kit_text(LocKey::loc_view_only_admin, "DE"), viewing, 1},
        // The helper's own Exit: what was told during the session goes with it.
        {"told-none", [] {}, "", "state=ready shown=no clear=yes canvas=no fields=yes connect=yes", 0},
    };
    for (const auto& [step, cause, text, seen, sessions_open] : told) {
        SCOPED_TRACE(step);
        cause();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(reached(*browser, step)) << browser_log() << "\nweb:\n" << web.log();
        std::smatch line;
        const std::string log = browser_log();
        ASSERT_TRUE(std::regex_search(log, line, std::regex("step " + step + " [0-9]+ ([^\n]*)")));
        EXPECT_EQ(line[1], seen);
        EXPECT_EQ(read_text_file(folder_ + "/" + step + ".txt"), text);
        EXPECT_TRUE(eventually([&] { return web.metric("quorvin_web_sessions_open") == sessions_open; }, 20s))
            << "open sessions: " << web.metric("quorvin_web_sessions_open").value_or(-1);
    }
    EXPECT_TRUE(user->wait_exit(30s).has_value()) << "Exit on the page ends the user side";
    const auto ended = [&](const std::string& outcome) {
        return web.metric("quorvin_web_sessions_total{outcome=\"" + outcome + "\"}");
    };
    EXPECT_EQ(ended("nobody_answered"), 1) << "a second Enter started a second session";
    EXPECT_EQ(ended("joined"), 2);
    EXPECT_TRUE(reached(*browser, "closed")) << browser_log();
    EXPECT_EQ(browser->wait_exit(60s), 0) << browser_log();
}

} // namespace
