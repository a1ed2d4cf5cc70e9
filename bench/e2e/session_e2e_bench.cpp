// SPDX-License-Identifier: GPL-2.0-or-later
// Runs whole support sessions through copies of the built kits, the admin side on Xvfb and the
// user side on an X11 display (Xvfb) or in a headless wlroots session (sway), and prints medians:
// user side start to number shown, Enter on the admin side to the first remote picture, frames
// per second of a full-screen change on the user side as the viewer shows them through the
// tunnel, and viewer closed to the user side's end. Usage: session_e2e_bench [runs]

#include "figures.h"
#include "kit_timing.h"
#include "session_rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace harness;
using bench::Clock;
using bench::median;
using bench::seconds_since;
using bench::soon;

constexpr Colour red{0xff, 0, 0}, blue{0, 0, 0xff};
constexpr int changes_per_session = 20;

// The user side's desktop as the benchmark drives it.
struct UserDesktop {
    std::function<std::unique_ptr<Process>()> start_user_side;
    std::function<void(Colour)> fill;        // the whole screen, or the background, in one colour
    std::function<long(Colour)> pixels_near; // counted on the user's own screen
};

struct Timings {
    double to_number, to_picture, frames_per_second, to_user_end;
};

Timings one_session(const UserDesktop& desktop, const Display& admin_display, const Kit& user_kit, Process& admin,
                    const std::string& window)
{
    desktop.fill(red);
    if (!soon([&] { return desktop.pixels_near(red) > 0; }, 10s))
        throw std::runtime_error("the user screen is not red");
    user_kit.forget_activity_log();
    const auto started = Clock::now();
    auto user = desktop.start_user_side();
    if (!soon([&] { return !user_kit.number().empty(); }, 20s))
        throw std::runtime_error("no number");
    const double to_number = seconds_since(started);

    // What the user's screen shows of its background, the user side's window left out.
    const long full = desktop.pixels_near(red);
    const auto shown = [&](Colour colour) { return admin_display.pixels_near(colour) >= full * 9 / 10; };
    const double to_picture =
        bench::enter_to_picture(admin_display, window, user_kit.number(), [&] { return shown(red); });

    const auto changing = Clock::now();
    for (int i = 1; i <= changes_per_session; ++i) {
        const Colour next = i % 2 ? blue : red;
        desktop.fill(next);
        if (!soon([&] { return shown(next); }, 10s))
            throw std::runtime_error("change " + std::to_string(i) + " did not arrive");
    }
    const double frames_per_second = changes_per_session / seconds_since(changing);

    const double to_user_end = bench::close_viewer(admin.pid(), *user);
    return {to_number, to_picture, frames_per_second, to_user_end};
}

void print_medians(const char* title, const std::vector<Timings>& series)
{
    std::vector<double> to_number, to_picture, frames, to_user_end;
    for (const Timings& t : series) {
        to_number.push_back(t.to_number);
        to_picture.push_back(t.to_picture);
        frames.push_back(t.frames_per_second);
        to_user_end.push_back(t.to_user_end);
    }
    std::printf("%s, medians over %zu sessions:\n", title, series.size());
    std::printf("  user side start to number shown:     %.3f s\n", median(to_number));
    std::printf("  Enter on the admin side to picture:  %.3f s\n", median(to_picture));
    std::printf("  full-screen changes shown:           %.1f per second\n", median(frames));
    std::printf("  viewer closed to user side's end:    %.3f s\n", median(to_user_end));
}

void print_run(int run, const Timings& t)
{
    std::printf("  run %d: number %.3f s, picture %.3f s, %.1f changes/s, user side ended %.3f s\n", run, t.to_number,
                t.to_picture, t.frames_per_second, t.to_user_end);
    std::fflush(stdout);
}

// Each session with a freshly started admin side.
std::vector<Timings> fresh_sessions(int runs, const UserDesktop& desktop, const Display& admin_display,
                                    const Kit& user_kit, const Kit& admin_kit)
{
    std::printf("  each session with a freshly started admin side:\n");
    std::vector<Timings> series;
    for (int i = 1; i <= runs; ++i) {
        admin_kit.forget_activity_log();
        auto admin = admin_kit.start(admin_display);
        series.push_back(
            one_session(desktop, admin_display, user_kit, *admin, bench::admin_window_ready(admin_display, admin_kit)));
        print_run(i, series.back());
    }
    return series;
}

// Sessions one after another from one admin window; the first is not counted, since a fresh
// window holds its broker link and a later connect opens it again (about three seconds more).
std::vector<Timings> repeated_sessions(int runs, const UserDesktop& desktop, const Display& admin_display,
                                       const Kit& user_kit, const Kit& admin_kit)
{
    std::printf("  sessions one after another from one admin window (the first is not counted):\n");
    admin_kit.forget_activity_log();
    auto admin = admin_kit.start(admin_display);
    const std::string window = bench::admin_window_ready(admin_display, admin_kit);
    std::vector<Timings> series;
    for (int i = 0; i <= runs; ++i) {
        const Timings t = one_session(desktop, admin_display, user_kit, *admin, window);
        if (i == 0)
            continue;
        series.push_back(t);
        print_run(i, t);
    }
    return series;
}

void benchmark(const char* title, int runs, const UserDesktop& desktop, const Display& admin_display,
               const Kit& user_kit, const Kit& admin_kit)
{
    std::printf("%s\n", title);
    const auto fresh = fresh_sessions(runs, desktop, admin_display, user_kit, admin_kit);
    const auto again = repeated_sessions(runs, desktop, admin_display, user_kit, admin_kit);
    print_medians((std::string(title) + ", fresh admin side").c_str(), fresh);
    print_medians((std::string(title) + ", admin window used again").c_str(), again);
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    try {
        const std::string host = private_loopback_host();
        if (host.empty())
            throw std::runtime_error("ports 5555, 5500 and 5901 are taken on every loopback address");
        const std::string folder = temporary_folder("quorvin-session-bench");
        Display user_display(800, 600, folder), admin_display(1280, 1024, folder);
        Services services(host, folder);
        Kit user_kit("user", host, folder), admin_kit("admin", host, folder);
        std::printf("%u cores\n", std::thread::hardware_concurrency());
        const auto counting = Clock::now();
        for (int i = 0; i < 10; ++i)
            admin_display.pixels_near(red);
        std::printf("one look at the admin screen (1280x1024) takes %.1f ms: changes are timed no finer\n",
                    seconds_since(counting) * 100);

        const UserDesktop x11{[&] { return user_kit.start(user_display); },
                              [&](Colour c) { user_display.paint_halves(c, c); },
                              [&](Colour c) { return user_display.pixels_near(c); }};
        benchmark("X11 (Xvfb 800x600, x11vnc)", runs, x11, admin_display, user_kit, admin_kit);

        if (compositor_available()) {
            const Compositor sway({{800, 600, red}}, false, folder);
            const UserDesktop wayland{[&] { return user_kit.start(sway); }, [&](Colour c) { sway.set_background(c); },
                                      [&](Colour c) { return sway.pixels_near(c); }};
            benchmark("Wayland (headless sway 800x600, wayvnc)", runs, wayland, admin_display, user_kit, admin_kit);
        } else {
            std::printf("Wayland: sway, grim, wayvnc or socat is not installed\n");
        }
        std::filesystem::remove_all(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session_e2e_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
