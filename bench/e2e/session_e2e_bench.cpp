// Runs whole support sessions through copies of the built kits on two Xvfb displays and prints
// medians: user side start to number shown, Enter on the admin side to the first remote picture,
// and viewer closed to the user side's end. Usage: session_e2e_bench [runs]

#include "session_rig.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <functional>
#include <stdexcept>
#include <thread>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace harness;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Like `eventually`, but polls often enough to time the moment.
bool soon(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Timings {
    double to_number, to_picture, to_user_end;
};

Timings one_session(const Display& user_display, const Display& admin_display, const Kit& user_kit,
                    Process& admin, const std::string& window, Colour left, Colour right)
{
    user_display.paint_halves(left, right);
    user_kit.forget_activity_log();
    const auto started = Clock::now();
    auto user = user_kit.start(user_display);
    if (!soon([&] { return !user_kit.number().empty(); }, 20s)) throw std::runtime_error("no number");
    const double to_number = seconds_since(started);

    const Pattern pattern = pattern_seen_on(user_display, left, right);
    if (!type_number(admin_display, window, user_kit.number())) throw std::runtime_error("cannot type the number");
    const auto entered = Clock::now();
    press_enter(admin_display);
    if (!soon([&] { return shows(admin_display, pattern); }, 30s)) throw std::runtime_error("no picture");
    const double to_picture = seconds_since(entered);

    const auto viewer = viewer_below(admin.pid());
    if (!viewer) throw std::runtime_error("no viewer");
    const auto closed = Clock::now();
    kill(*viewer, SIGTERM);
    if (!user->wait_exit(15s)) throw std::runtime_error("the user side does not end");
    const double to_user_end = seconds_since(closed);
    soon([&] { return !any_below(admin.pid()); }, 5s);
    return {to_number, to_picture, to_user_end};
}

// The admin window found on its display once it shows and its side has a repeater.
std::string window_of(const Display& display, const Kit& admin_kit)
{
    std::string window;
    if (!eventually([&] { return !(window = admin_window(display)).empty(); }, 20s))
        throw std::runtime_error("no admin window");
    if (!eventually([&] { return admin_kit.has_repeater(); }, 20s)) throw std::runtime_error("no repeater for the admin side");
    return window;
}

void print_medians(const char* title, const std::vector<Timings>& series)
{
    std::vector<double> to_number, to_picture, to_user_end;
    for (const Timings& t : series) {
        to_number.push_back(t.to_number);
        to_picture.push_back(t.to_picture);
        to_user_end.push_back(t.to_user_end);
    }
    std::printf("%s, medians over %zu sessions:\n", title, series.size());
    std::printf("  user side start to number shown:     %.3f s\n", median(to_number));
    std::printf("  Enter on the admin side to picture:  %.3f s\n", median(to_picture));
    std::printf("  viewer closed to user side's end:    %.3f s\n", median(to_user_end));
}

void print_run(int run, const Timings& t)
{
    std::printf("  run %d: number %.3f s, picture %.3f s, user side ended %.3f s\n", run, t.to_number, t.to_picture,
                t.to_user_end);
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Colour colours[][2] = {{{0xff, 0, 0}, {0, 0, 0xff}}, {{0, 0xff, 0}, {0xff, 0, 0xff}}};
    try {
        const std::string host = private_loopback_host();
        if (host.empty()) throw std::runtime_error("ports 5555, 5500 and 5901 are taken on every loopback address");
        const std::string folder = temporary_folder("quorvin session bench");
        Display user_display(800, 600, folder), admin_display(1280, 1024, folder);
        Services services(host, folder);
        Kit user_kit("user", host, folder), admin_kit("admin", host, folder);

        // A fresh admin window holds its broker link; a later connect from the same window opens
        // the link again, and the pauses around that add about three seconds.
        std::vector<Timings> fresh, again;
        std::printf("each session with a freshly started admin side:\n");
        for (int i = 0; i < runs; ++i) {
            admin_kit.forget_activity_log();
            auto admin = admin_kit.start(admin_display);
            const std::string window = window_of(admin_display, admin_kit);
            fresh.push_back(one_session(user_display, admin_display, user_kit, *admin, window, colours[i % 2][0],
                                        colours[i % 2][1]));
            print_run(i + 1, fresh.back());
        }
        std::printf("sessions one after another from one admin window (the first is not counted):\n");
        admin_kit.forget_activity_log();
        auto admin = admin_kit.start(admin_display);
        const std::string window = window_of(admin_display, admin_kit);
        for (int i = 0; i <= runs; ++i) {
            const Timings t =
                one_session(user_display, admin_display, user_kit, *admin, window, colours[i % 2][0], colours[i % 2][1]);
            if (i == 0) continue;
            again.push_back(t);
            print_run(i, t);
        }
        print_medians("fresh admin side", fresh);
        print_medians("admin window used again", again);
        std::filesystem::remove_all(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session_e2e_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
