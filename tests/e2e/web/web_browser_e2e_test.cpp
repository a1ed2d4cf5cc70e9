// SPDX-License-Identifier: GPL-2.0-or-later
// The helper's side in a browser: the user kit on Xvfb with x11vnc, the real broker, repeater and
// quorvin-web over HTTPS, and Debian's Chromium driven through the page. The canvas must show the
// user's display, a click and a key must reach it, closing the page must end the user side, and
// between quorvin-web and the repeater only the tunnel's records may pass.

#include "byte_tap.h"
#include "session_rig.h"
#include "tunnel_cipher.h"
#include "web_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

std::optional<std::string> step_of(const std::string& log, const std::string& name)
{
    std::smatch found;
    if (std::regex_search(log, found, std::regex("step " + name + " ([0-9]+)")))
        return found[1];
    return std::nullopt;
}

TEST(WebBrowserEndToEnd, TheHelpersPageShowsAndControlsTheUsersDisplay)
{
    for (const char* program : {"Xvfb", "x11vnc", "xev", QUORVIN_CHROMIUM})
        if (!on_path(program) && !std::filesystem::exists(program))
            GTEST_SKIP() << program << " is not installed";
    const std::string host = private_loopback_host();
    if (host.empty())
        GTEST_SKIP() << "ports 5555, 5500 and 5901 are taken on every loopback address";
    const std::string folder = temporary_folder("quorvin web e2e");
    Display user_display(640, 480, folder);
    user_display.paint_halves(red, blue);
    Services services(host, folder);
    ByteTap tap(host, 5901);

    Kit user_kit("user", host, folder);
    auto user = user_kit.start(user_display);
    ASSERT_TRUE(eventually([&] { return !user_kit.number().empty(); }, 60s)) << user_kit.activity_log();
    const std::string number = user_kit.number();
    // What reaches the user's display: xev's window in its top left corner, given the keyboard.
    const std::map<std::string, std::string> on_user_display{{"DISPLAY", user_display.name()}};
    // xev writes to standard output, which the harness does not keep: line by line into its file.
    Process events({"/bin/sh", "-c",
                    "exec stdbuf -oL /usr/bin/xev -geometry 160x120+0+0 -name quorvin-web-events -event button "
                    "-event keyboard >&2"},
                   on_user_display, folder + "/xev.log");
    ASSERT_TRUE(eventually(
        [&] {
            Process focus(
                {"/bin/sh", "-c", "xdotool search --sync --onlyvisible --name quorvin-web-events windowfocus"},
                on_user_display, folder + "/focus.log");
            return focus.wait_exit(10s) == 0;
        },
        30s))
        << read_text_file(folder + "/focus.log");

    web_rig::WebProcess web({.broker_port = 5555,
                             .repeater_viewer_port = tap.port(),
                             .page_folder = QUORVIN_PAGE_DIR,
                             .settings = {{"broker_host", host}}});
    const std::string url = "https://127.0.0.1:" + std::to_string(web.port()) + "/";
    // The user side's window covers part of the halves; the canvas must show what is left.
    const double half = user_display.width() * user_display.height() / 2.0;
    const std::string left = std::to_string(user_display.pixels_near(red) / half);
    const std::string right = std::to_string(user_display.pixels_near(blue) / half);
    Process browser({QUORVIN_NODE, QUORVIN_BROWSER_DRIVER, url, number, folder, left, right}, {},
                    folder + "/browser.log");
    const auto browser_log = [&] { return read_text_file(folder + "/browser.log"); };
    const auto reached = [&](const std::string& name) {
        return eventually([&] { return step_of(browser_log(), name).has_value() || !browser.running(); }, 150s) &&
               step_of(browser_log(), name).has_value();
    };
    ASSERT_TRUE(reached("first-picture")) << browser_log() << "\nweb:\n" << web.log();
    ASSERT_TRUE(reached("input-sent")) << browser_log();
    EXPECT_TRUE(std::filesystem::exists(folder + "/page.png"));
    const auto xev = [&] { return read_text_file(folder + "/xev.log"); };
    EXPECT_TRUE(eventually([&] { return xev().find("ButtonPress event") != std::string::npos; }, 20s)) << xev();
    EXPECT_TRUE(eventually([&] { return xev().find("(keysym 0x71, q)") != std::string::npos; }, 20s)) << xev();

    std::ofstream(folder + "/close-page") << "now\n";
    EXPECT_TRUE(reached("closed")) << browser_log();
    EXPECT_TRUE(user->wait_exit(60s).has_value()) << "closing the page ends the user side\n" << user_kit.activity_log();
    EXPECT_EQ(browser.wait_exit(60s), 0) << browser_log();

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
    if (!HasFailure())
        std::filesystem::remove_all(folder);
}

} // namespace
