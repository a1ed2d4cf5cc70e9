// Two support sessions in a row through copies of the built kits: the user side registers and
// shows its number, the number is typed into the admin side's window, the viewer shows the
// user's screen, and closing the viewer ends the user side and withdraws its number.

#include "session_rig.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

using namespace e2e;
using namespace harness;

bool on_path(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Pure colours survive the viewer's 8-bit colour mode unchanged.
constexpr Colour red{0xff, 0, 0}, blue{0, 0, 0xff}, green{0, 0xff, 0}, magenta{0xff, 0, 0xff};

struct Round {
    Colour left, right;
};

class SessionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"Xvfb", "x11vnc", "ssvncviewer", "xdotool"})
            if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
        host_ = private_loopback_host();
        if (host_.empty()) GTEST_SKIP() << "ports 5555, 5500 and 5901 are taken on every loopback address";
        folder_ = temporary_folder("quorvin session e2e");
        user_display_ = std::make_unique<Display>(800, 600, folder_);
        admin_display_ = std::make_unique<Display>(1280, 1024, folder_);
        services_ = std::make_unique<Services>(host_, folder_);
    }

    void TearDown() override
    {
        if (!HasFailure() && !folder_.empty()) std::filesystem::remove_all(folder_);
    }

    std::string logs(const Kit& user_kit, const Kit& admin_kit) const
    {
        return "\nbroker:\n" + services_->broker_log() + "\nrepeater:\n" + services_->repeater_log() +
               "\nuser activity:\n" + user_kit.activity_log() + "\nadmin activity:\n" + admin_kit.activity_log() +
               "\nfiles in " + folder_;
    }

    std::string host_, folder_;
    std::unique_ptr<Display> user_display_, admin_display_;
    std::unique_ptr<Services> services_;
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
    auto admin = admin_kit.start(*admin_display_);
    std::string window;
    ASSERT_TRUE(eventually([&] { return !(window = admin_window(*admin_display_)).empty(); }, 20s))
        << "no admin window" << logs(user_kit, admin_kit);
    ASSERT_TRUE(eventually([&] { return admin_kit.has_repeater(); }, 20s)) << "no repeater for the admin side" << logs(user_kit, admin_kit);

    std::set<std::string> numbers;
    for (const Round round : {Round{red, blue}, Round{green, magenta}}) {
        SCOPED_TRACE("round " + std::to_string(numbers.size() + 1));
        user_display_->paint_halves(round.left, round.right);
        user_kit.forget_activity_log();
        auto user = user_kit.start(*user_display_);

        std::string number;
        ASSERT_TRUE(eventually([&] { return !(number = user_kit.number()).empty(); }, 20s))
            << "the user side got no number" << logs(user_kit, admin_kit);
        EXPECT_TRUE(numbers.insert(number).second) << number << " came again";
        ASSERT_FALSE(user_kit.activity_log().find("REPEATER_REQ") != std::string::npos) << "a repeater before the number was typed";

        const Pattern pattern = pattern_seen_on(*user_display_, round.left, round.right);
        ASSERT_GT(pattern.left_pixels, 800 * 600 / 4) << "the background is not on the user display";
        ASSERT_FALSE(shows(*admin_display_, pattern)) << "the admin display shows the pattern before the session";

        ASSERT_TRUE(type_number_and_enter(*admin_display_, window, number));
        EXPECT_TRUE(eventually([&] { return shows(*admin_display_, pattern); }, 30s))
            << "the viewer does not show the user display; admin screen in " << folder_ << "/admin-screen.png"
            << (admin_display_->save_png(folder_ + "/admin-screen.png"), logs(user_kit, admin_kit));
        ASSERT_TRUE(user_kit.activity_log().find("INSTANT_USER_REPEATER_REQ;" + host_ + ";" + number) != std::string::npos)
            << logs(user_kit, admin_kit);

        const auto viewer = viewer_below(admin->pid());
        ASSERT_TRUE(viewer) << "no viewer process below the admin side";
        kill(*viewer, SIGTERM);
        EXPECT_TRUE(user->wait_exit(5s)) << "the user side runs on after the viewer closed" << logs(user_kit, admin_kit);
        ASSERT_TRUE(user->wait_exit(10s));
        EXPECT_TRUE(eventually([&] { return kill(-user->pid(), 0) != 0; }, 5s)) << "user side programs left behind";
        EXPECT_TRUE(eventually([&] { return !any_below(admin->pid()); }, 5s)) << "admin side programs left behind";
        EXPECT_FALSE(services_->knows_number(number)) << "the broker still holds " << number << logs(user_kit, admin_kit);
        EXPECT_TRUE(admin->running()) << "the admin side ended with the session";
    }
}

}  // namespace
