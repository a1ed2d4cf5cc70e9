// SPDX-License-Identifier: GPL-2.0-or-later
// What the person who needs help sees when something goes wrong, and while the screen is
// shared, read off the user kit's window on a display of its own: found by its title through
// the X server, its texts read from a screenshot. The real kits, broker, repeater, helpers and
// VNC programs, as in a session.

#include "session_fixture.h"
#include "session_round.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using namespace e2e;
using namespace harness;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the real kit program and checks what a person would read in its window. A test starts the
// kit, finds the window's id by title, then polls screenshots until the expected words appear.
// Those polls overwrite one window.png in the test folder, which is also the file kept as a guide
// picture, so a picture must be kept right after the read it belongs to. The test without a
// display has no window and checks the exit status and error output instead.
constexpr Colour red{0xff, 0, 0}, blue{0, 0, 0xff};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Services and kits are switched off in the fixture so that a test decides when the broker starts
// and can change a kit's files before its program runs.
class PersonSees : public SessionFixture {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so nothing is set up and the test body does not run.
        if (!text_reader_available())
            GTEST_SKIP() << "tesseract or convert is not installed";
        set_up({.programs = {"Xvfb", "x11vnc", "ssvncviewer", "xdotool", "import"},
                .folder_stem = "quorvin person e2e",
                .admin_display = std::nullopt,
                .services = false,
                .kits = false});
    }

    // EXPECT does not stop the caller: after 20 s without a window the returned id is empty, and a
    // test that cannot go on must assert on it.
    std::string user_window() const
    {
        std::string window;
        EXPECT_TRUE(eventually([&] { return !(window = tool_window(*user_display_)).empty(); }, 20s))
            << "no user window";
        return window;
    }

    // Waits until the window shows `words`; what it showed last, for the message.
    bool shows_words(const std::string& window, const std::string& words, std::chrono::seconds within,
                     std::string& seen) const
    {
        return eventually(
            [&] {
                // Overwritten on each poll, so after a success window.png holds the very picture
                // the words were found in, and after a timeout `seen` holds the last text read.
                seen = window_text(*user_display_, window, folder_ + "/window.png");
                return seen.find(words) != std::string::npos;
            },
            within);
    }

    // Copies the last window.png, so a window_text() or shows_words() call has to come first.
    // Without a path from guide_picture() nothing is copied.
    void keep_picture(const std::string& name) const
    {
        if (const std::string path = guide_picture(name); !path.empty())
            fs::copy_file(folder_ + "/window.png", path, fs::copy_options::overwrite_existing);
    }
};

TEST_F(PersonSees, ABrokerThatIsDownIsNamedAndOnceStartedTheNumberComesWithinSeconds)
{
    // No Services object exists yet, so this test has no broker running at host_ when the kit
    // starts.
    Kit user_kit("user", host_, folder_);
    auto user = user_kit.start(*user_display_);
    const std::string window = user_window();
    ASSERT_FALSE(window.empty());
    std::string seen;
    EXPECT_TRUE(shows_words(window, "The service at " + host_ + " cannot be reached. Trying again", 20s, seen)) << seen;
    keep_picture("user-unreachable.png");

    Services services(host_, folder_);
    // Taken once the Services constructor has returned, so the time printed below leaves out what
    // that call took.
    const auto started = Clock::now();
    std::string number;
    EXPECT_TRUE(eventually(
        [&] {
            number = number_in_window(*user_display_, window, folder_ + "/number.png");
            // A partial reading of the field is shorter than nine characters and leads to another
            // poll.
            return number.size() == 9;
        },
        15s))
        << "no number within 15 s of the broker's start; the field reads " << number << "\n"
        << services.broker_log();
    std::cout << "number shown " << seconds_since(started) << " s after the broker started\n";
    EXPECT_EQ(number, user_kit.number()) << "the window shows another number than the broker gave";
    // `seen` still holds the text from before the broker started; this read renews it, and
    // window.png for the picture kept below.
    seen = window_text(*user_display_, window, folder_ + "/window.png");
    EXPECT_EQ(seen.find("Trying again"), std::string::npos) << seen;
    keep_picture("user-number.png");
}

TEST_F(PersonSees, CipherValuesThatAreNotTheBrokersSayTheServiceDoesNotAnswer)
{
    // The broker runs here, so the window must report a missing answer and not an unreachable
    // service.
    Services services(host_, folder_);
    Kit user_kit("user", host_, folder_);
    const std::string ini = user_kit.folder() + "/quorvin.ini";
    // With multiline, ^ and $ match at line ends, so just the cipher_shift line is replaced. It
    // has to happen before start().
    write_text_file(ini,
                    std::regex_replace(read_text_file(ini), std::regex("^cipher_shift = .*$", std::regex::multiline),
                                       "cipher_shift = 3"));
    auto user = user_kit.start(*user_display_);
    const std::string window = user_window();
    ASSERT_FALSE(window.empty());
    std::string seen;
    EXPECT_TRUE(shows_words(window, "The service does not answer. Trying again", 25s, seen)) << seen;
    EXPECT_TRUE(user_kit.number().empty());
    keep_picture("user-not-answering.png");
}

TEST_F(PersonSees, WithoutADisplayOneLineSaysSoAndTheStatusIsAFailure)
{
    Kit user_kit("user", host_, folder_), admin_kit("admin", host_, folder_);
    struct Case {
        const Kit& kit;
        std::vector<std::string> environment;
    };
    // The first two cases remove both display variables. The third sets DISPLAY to a display that
    // is not expected to exist, so the connection fails although the variable is there.
    for (const Case& c : {Case{user_kit, {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}},
                          Case{admin_kit, {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}},
                          Case{user_kit, {"-u", "WAYLAND_DISPLAY", "DISPLAY=:9999"}}}) {
        SCOPED_TRACE(c.kit.folder() + " " + c.environment.back());
        // env takes its options first, then assignments, then the program: the third case runs env
        // -u WAYLAND_DISPLAY DISPLAY=:9999 followed by the tool's path.
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), c.environment.begin(), c.environment.end());
        argv.push_back(c.kit.folder() + "/quorvin-instant");
        Process tool(argv, {{"QT_QPA_PLATFORM", "xcb"}}, folder_ + "/no-display.log");
        const auto status = tool.wait_exit(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        // 128 + SIGABRT is 134, the shell's status for an aborted program. Qt aborts when it
        // cannot start its platform plugin, so the tool has to notice the missing display earlier.
        EXPECT_NE(*status, 128 + SIGABRT);
        // Compares the whole error output, so one further line from Qt would fail the test too.
        EXPECT_EQ(tool.error_output(), "no display: run this program on a desktop session\n");
    }
    // What the program is and its version, with or without a desktop.
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        // The path is quoted because the test folder's name contains spaces.
        const std::string output = command_output("env -u DISPLAY -u WAYLAND_DISPLAY " +
                                                  quoted(user_kit.folder() + "/quorvin-instant") + " " + option);
        EXPECT_TRUE(
            output.starts_with(std::string(option) == "--help" ? "Usage: quorvin-instant" : "Quorvin Instant 1."))
            << output;
    }
}

// The desktop sent no picture: the server says so in its note and ends with its status; the
// window stays and tells the person.
TEST_F(PersonSees, ADesktopThatSentNoPictureIsSaidInTheWindowThatStays)
{
    Services services(host_, folder_);
    Kit user_kit("user", host_, folder_);
    // Stands in for the server: it adds its line to the note and exits with 4 without ever
    // serving.
    write_text_file(user_kit.folder() + "/ssvnc/x11vnc",
                    "#!/bin/sh\nprintf 'no-picture\\n' >> \"$QUORVIN_SERVER_NOTE\"\nexit 4\n");
    auto user = user_kit.start(*user_display_);
    std::string number;
    ASSERT_TRUE(eventually([&] { return !(number = user_kit.number()).empty(); }, 20s)) << services.broker_log();
    const std::string window = user_window();
    // No admin kit runs in this test, so the test itself sets the repeater for the number.
    services.set_repeater(number);
    std::string seen;
    EXPECT_TRUE(
        shows_words(window, "Your desktop sent no picture, so your helper could not see your screen.", 20s, seen))
        << seen << "\n"
        << read_text_file(folder_ + "/user.log");
    EXPECT_TRUE(user->running()) << "the window went before the person could read it";
    keep_picture("user-no-picture.png");
}

// The helper's whole session: the notice while the screen is shared, then the person closes
// the window with its exit picture and the sharing ends at once.
TEST_F(PersonSees, WhileSharedTheWindowSaysSoAndItsExitEndsTheSharingAtOnce)
{
    Services services(host_, folder_);
    Display admin_display(1280, 1024, folder_);
    Kit user_kit("user", host_, folder_), admin_kit("admin", host_, folder_);
    // A server command that tells of a view-only grant, as a desktop's would, then shares.
    fs::rename(user_kit.folder() + "/ssvnc/x11vnc", user_kit.folder() + "/ssvnc/x11vnc-shares");
    // exec replaces the shell with the real server, so no extra process stays between the kit and
    // the server, and "$@" hands over the arguments unchanged.
    write_text_file(user_kit.folder() + "/ssvnc/x11vnc",
                    "#!/bin/sh\nprintf 'view-only\\n' >> \"$QUORVIN_SERVER_NOTE\"\n"
                    "exec \"$(dirname \"$0\")/x11vnc-shares\" \"$@\"\n");
    // The rename took the executable away, so the script is a new file and needs its execute
    // permission.
    fs::permissions(user_kit.folder() + "/ssvnc/x11vnc", fs::perms::owner_all);
    const SessionParts parts{services, *user_display_, admin_display, user_kit, admin_kit, folder_};
    auto admin = admin_kit.start(admin_display);
    const std::string admin_window_id = admin_ready(parts);
    ASSERT_FALSE(admin_window_id.empty());

    user_display_->paint_halves(red, blue);
    auto user = user_kit.start(*user_display_);
    std::string number;
    ASSERT_TRUE(eventually([&] { return !(number = user_kit.number()).empty(); }, 20s)) << session_logs(parts);
    const std::string window = user_window();
    // Taken after the user window is up, so that the pattern expected in the viewer is that of the
    // screen with the window on it.
    const Pattern pattern = pattern_seen_on(*user_display_, red, blue);
    ASSERT_TRUE(type_number_and_enter(admin_display, admin_window_id, number));
    ASSERT_TRUE(eventually([&] { return shows(admin_display, pattern); }, 30s)) << session_logs(parts);

    std::string seen;
    EXPECT_TRUE(shows_words(window, "Your screen is being shown to your helper. Close this window to stop.", 10s, seen))
        << seen;
    EXPECT_TRUE(shows_words(window, "Your helper can see your screen but cannot use it.", 10s, seen)) << seen;
    keep_picture("user-sharing.png");

    // Listed before the click: once the user side ends, its children get another parent and could
    // no longer be found below it.
    const std::vector<pid_t> sharing = descendants_of(user->pid());
    // none_of is true for an empty list, so without this check the exit test below would pass with
    // nothing to watch.
    ASSERT_FALSE(sharing.empty()) << "no helper or server below the user side" << session_logs(parts);
    // The exit picture, at the right of the grey band.
    const std::string xdotool = "DISPLAY=" + user_display_->name() + " xdotool ";
    const auto clicked = Clock::now();
    // The position counts from the window's corner, so a change of the window's layout has to be
    // followed here.
    ASSERT_EQ(run(xdotool + "mousemove --window " + window + " 300 230 click 1"), 0);
    const auto all_gone = [&] {
        return std::none_of(sharing.begin(), sharing.end(), [](pid_t pid) { return alive(pid); });
    };
    EXPECT_TRUE(eventually(all_gone, 1s)) << "the server or the helper runs on a second after the exit";
    const double servers_gone = seconds_since(clicked);
    EXPECT_TRUE(eventually([&] { return !shows(admin_display, pattern); }, 10s)) << "the viewer still shows the screen";
    // Measured from the same click but after the wait for the servers, so it cannot be smaller
    // than servers_gone.
    const double picture_gone = seconds_since(clicked);
    std::cout << "after the exit click: server and helper gone in " << servers_gone
              << " s, the viewer's picture gone in " << picture_gone << " s\n";
    EXPECT_TRUE(user->wait_exit(10s)) << "the user side runs on";
    // Asked after the wait for the user side's exit, which gives it time to withdraw the number.
    EXPECT_FALSE(services.knows_number(number)) << "the number was not withdrawn";
}

} // namespace
