// SPDX-License-Identifier: GPL-2.0-or-later
// The helper's page in Debian's Chromium beside the admin kit, against the same user kit on Xvfb,
// the same broker and repeater, and quorvin-web. Each run has a page session and a kit session,
// taking turns which goes first, and prints: page load to Connect enabled, Enter to the first
// picture on both sides, frames per second of a moving square on both sides, and quorvin-web's
// memory per open session; then the medians and the runs' range, and the machine's load.
// Usage: web_page_bench [--runs N (3)] [--sessions S: waiting sessions for the memory figure (50)]

#include "figures.h"
#include "kit_timing.h"
#include "session_rig.h"
#include "web_rig.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace {

using namespace e2e;
using namespace harness;
using namespace std::chrono_literals;
using bench::Clock;

constexpr Colour red{0xff, 0, 0}, blue{0, 0, 0xff};
constexpr int measure_seconds = 5;
// The page's driver looks at its canvas once per animation frame of the browser; the kit's
// viewer is looked at as often.
constexpr auto look_interval = std::chrono::microseconds(1000000 / 60);
constexpr int square_size = 40;

// A green square that moves along the middle of the screen, one step every 10 ms.
class MovingSquare {
public:
    explicit MovingSquare(const e2e::Display& display) : thread_([this, &display] { run(display); }) {}
    ~MovingSquare()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run(const e2e::Display& display)
    {
        ::Display* x = XOpenDisplay(display.name().c_str());
        const Window root = DefaultRootWindow(x);
        GC gc = XCreateGC(x, root, 0, nullptr);
        const int y = display.height() / 2 - square_size / 2;
        for (int step = 0; !stop_; ++step) {
            const int place = (step * 4) % (display.width() - square_size);
            XClearWindow(x, root);
            XSetForeground(x, gc, 0x00ff00);
            XFillRectangle(x, root, gc, place, y, square_size, square_size);
            XSync(x, False);
            std::this_thread::sleep_for(10ms);
        }
        XFreeGC(x, gc);
        XCloseDisplay(x);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The square's green as the page's driver tells it in its canvas.
bool square_green(unsigned long pixel) { return ((pixel >> 8) & 0xff) > 200 && ((pixel >> 16) & 0xff) < 60; }

// The moving square as the admin kit's viewer shows it on the admin display, looked at as the
// page's driver looks at its canvas: the place of the first green pixel along the square's row.
class SquareInViewer {
public:
    explicit SquareInViewer(const e2e::Display& display) : x_(XOpenDisplay(display.name().c_str())), display_(display)
    {
        if (!x_)
            throw std::runtime_error("cannot open the admin display");
    }
    ~SquareInViewer() { XCloseDisplay(x_); }
    SquareInViewer(const SquareInViewer&) = delete;
    SquareInViewer& operator=(const SquareInViewer&) = delete;

    // Changes of the square's place per second, looked at once every look_interval.
    double frames_per_second(int seconds)
    {
        const int row = square_row();
        int last = place_in(row), changes = 0;
        const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
        for (auto next = start + look_interval; next < end; next += look_interval) {
            std::this_thread::sleep_until(next);
            const int now = place_in(row);
            changes += now != last;
            last = now;
        }
        return changes / static_cast<double>(seconds);
    }

private:
    // The middle row of the square on the admin display, once it shows there (the user side's
    // window hides it on part of its way).
    int square_row()
    {
        int row = -1;
        if (!harness::eventually([&] { return (row = middle_of_green()) >= 0; }, 20s, 5ms))
            throw std::runtime_error("the moving square does not show in the admin kit's viewer");
        return row;
    }

    // Rows that hold the square's whole width in green (the user side's window has a small green
    // picture); the row the page's driver looks at, once the square's whole height shows.
    int middle_of_green()
    {
        XImage* image =
            XGetImage(x_, DefaultRootWindow(x_), 0, 0, display_.width(), display_.height(), AllPlanes, ZPixmap);
        if (!image)
            return -1;
        int top = -1, rows = 0;
        for (int y = 0; y < display_.height(); ++y) {
            int green = 0;
            for (int x = 0; x < display_.width(); ++x)
                green += square_green(XGetPixel(image, x, y));
            if (green >= square_size) {
                top = top < 0 ? y : top;
                ++rows;
            }
        }
        XDestroyImage(image);
        return rows == square_size ? top + square_size / 2 : -1;
    }

    int place_in(int row)
    {
        XImage* image = XGetImage(x_, DefaultRootWindow(x_), 0, row, display_.width(), 1, AllPlanes, ZPixmap);
        if (!image)
            return -1;
        int place = -1;
        for (int x = 0; x < display_.width() && place < 0; ++x)
            if (square_green(XGetPixel(image, x, 0)))
                place = x;
        XDestroyImage(image);
        return place;
    }

    ::Display* x_;
    const e2e::Display& display_;
};

// A figure from the driver's "step NAME MILLISECONDS [VALUE]" lines; group 1 the time, 2 the value.
double step(const std::string& log, const std::string& name, int group = 1)
{
    std::smatch found;
    if (!std::regex_search(log, found, std::regex("step " + name + " ([0-9]+) ?([0-9.]*)")) ||
        found[group].length() == 0)
        throw std::runtime_error("the page's driver did not report " + name + ":\n" + log);
    return std::stod(found[group]);
}

// Open sessions that wait at the repeater for a number nobody holds, then the service's growth.
double memory_per_session(web_rig::WebProcess& web, int sessions)
{
    const long before = bench::resident_kib(web.process().pid());
    std::vector<std::unique_ptr<web_rig::PageClient>> pages;
    for (int i = 0; i < sessions; ++i) {
        auto page = std::make_unique<web_rig::PageClient>(web.port());
        page->send_text("connect " + std::to_string(900000000 + i));
        if (const auto word = page->word(); word != "bridge")
            throw std::runtime_error("waiting session " + std::to_string(i + 1) + " did not reach the repeater: " +
                                     word.value_or("no answer") + "\nquorvin-web:\n" + web.log());
        page->bytes(12);
        page->send_bytes(id_block(std::to_string(900000000 + i)));
        pages.push_back(std::move(page));
    }
    std::this_thread::sleep_for(500ms);
    const long after = bench::resident_kib(web.process().pid());
    if (web.metric("quorvin_web_sessions_open") != sessions)
        throw std::runtime_error("not all waiting sessions stayed open:\n" + web.log());
    return static_cast<double>(after - before) / sessions;
}

struct Rig {
    std::string host, folder;
    const Services& services;
    e2e::Display& user_display;
    e2e::Display& admin_display;
    Kit& user_kit;
    Kit& admin_kit;
    int sessions;
};

// The user side started afresh with its number shown and its window up, so that what its
// display shows of the background is what the helper's side is to show.
std::unique_ptr<Process> start_user_side(const Rig& rig)
{
    rig.user_display.paint_halves(red, blue);
    rig.user_kit.forget_activity_log();
    auto user = rig.user_kit.start(rig.user_display);
    if (!eventually([&] { return !rig.user_kit.number().empty(); }, 60s))
        throw std::runtime_error("the user side got no number");
    if (!eventually([&] { return !tool_window(rig.user_display).empty(); }, 20s))
        throw std::runtime_error("no window of the user side");
    return user;
}

struct PageFigures {
    double load_ms, start_and_load_ms, to_picture_ms, frames_per_second, kib_per_session;
};

// Page load to Connect enabled in a Chromium that already runs.
double page_load_ms(const std::string& url, const std::string& folder)
{
    Process loader({QUORVIN_NODE, QUORVIN_PAGE_LOAD, url, "1"}, {{"NODE_PATH", QUORVIN_NODE_MODULES}},
                   folder + "/load.log");
    const auto status = loader.wait_exit(120s);
    if (status != 0)
        throw std::runtime_error("the page did not load:\n" + read_text_file(folder + "/load.log"));
    return step(read_text_file(folder + "/load.log"), "load-to-connect");
}

PageFigures page_session(const Rig& rig, int run)
{
    auto user = start_user_side(rig);
    web_rig::WebProcess web({.broker_port = 5555,
                             .repeater_viewer_port = 5901,
                             .page_folder = QUORVIN_PAGE_DIR,
                             .settings = {{"broker_host", rig.host},
                                          {"max_sessions", "1000"},
                                          {"max_sessions_per_address", "1000"},
                                          {"max_connections_per_address", "1000"},
                                          {"unanswered_numbers_per_minute", "100000"},
                                          {"service_unanswered_numbers_per_minute", "100000"},
                                          {"join_wait_seconds", "120"}}});
    const std::string folder = rig.folder + "/page-" + std::to_string(run);
    std::filesystem::create_directories(folder);
    const std::string url = "https://127.0.0.1:" + std::to_string(web.port()) + "/";
    const double load_ms = page_load_ms(url, folder);
    const double half = rig.user_display.width() * rig.user_display.height() / 2.0;
    Process browser({QUORVIN_NODE, QUORVIN_BROWSER_DRIVER, url, rig.user_kit.number(), folder,
                     std::to_string(rig.user_display.pixels_near(red) / half),
                     std::to_string(rig.user_display.pixels_near(blue) / half), "--measure-frames",
                     std::to_string(measure_seconds)},
                    {}, folder + "/browser.log");
    const auto log = [&] { return read_text_file(folder + "/browser.log"); };
    const auto reported = [&](const char* name) {
        return eventually(
                   [&] { return log().find(std::string("step ") + name) != std::string::npos || !browser.running(); },
                   120s) &&
               log().find(std::string("step ") + name) != std::string::npos;
    };
    if (!reported("first-picture"))
        throw std::runtime_error("no picture in the page:\n" + log() + "\nquorvin-web:\n" + web.log());
    {
        MovingSquare square(rig.user_display);
        if (!reported("frames"))
            throw std::runtime_error("the page counted no frames:\n" + log());
    }
    std::ofstream(folder + "/close-page") << "now\n";
    browser.wait_exit(60s);
    if (!user->wait_exit(30s))
        throw std::runtime_error("the user side runs on after the page closed");
    const std::string text = log();
    return {load_ms, step(text, "connect-enabled"), step(text, "first-picture", 2), step(text, "frames", 2),
            memory_per_session(web, rig.sessions)};
}

struct KitFigures {
    double to_picture_ms, frames_per_second;
};

// A freshly started admin side, as a page is freshly loaded.
KitFigures kit_session(const Rig& rig)
{
    rig.admin_kit.forget_activity_log();
    auto admin = rig.admin_kit.start(rig.admin_display);
    const std::string window = bench::admin_window_ready(rig.admin_display, rig.admin_kit);
    auto user = start_user_side(rig);
    // The page's test of its canvas: each half's share of its colour within 0.05 of the user
    // display's (whose own window covers some); here in pixels of the admin display.
    const Pattern pattern = pattern_seen_on(rig.user_display, red, blue);
    const long slack = rig.user_display.width() * rig.user_display.height() / 2 / 20;
    const auto shown = [&] {
        return rig.admin_display.pixels_near(red) >= pattern.left_pixels - slack &&
               rig.admin_display.pixels_near(blue) >= pattern.right_pixels - slack;
    };
    double to_picture = 0;
    try {
        to_picture = bench::enter_to_picture(rig.admin_display, window, rig.user_kit.number(), shown);
    } catch (const std::exception& e) {
        rig.admin_display.save_png(rig.folder + "/admin-screen.png");
        throw std::runtime_error(std::string(e.what()) + " in the admin kit's viewer (its screen in " + rig.folder +
                                 "/admin-screen.png); broker:\n" + rig.services.broker_log());
    }
    double frames = 0;
    {
        MovingSquare square(rig.user_display);
        frames = SquareInViewer(rig.admin_display).frames_per_second(measure_seconds);
    }
    bench::close_viewer(admin->pid(), *user);
    return {to_picture * 1000, frames};
}

struct Series {
    std::vector<double> page_load, page_start_and_load, page_to_picture, page_frames, page_kib, kit_to_picture,
        kit_frames;
};

void page_run(const Rig& rig, int run, Series& series)
{
    const PageFigures f = page_session(rig, run);
    series.page_load.push_back(f.load_ms);
    series.page_start_and_load.push_back(f.start_and_load_ms);
    series.page_to_picture.push_back(f.to_picture_ms);
    series.page_frames.push_back(f.frames_per_second);
    series.page_kib.push_back(f.kib_per_session);
    std::printf("run %d, page: load to Connect enabled %.0f ms (with Chromium's start %.0f ms), Enter to first "
                "picture %.0f ms, moving square %.1f frames/s, quorvin-web %.0f KiB per waiting session\n",
                run, f.load_ms, f.start_and_load_ms, f.to_picture_ms, f.frames_per_second, f.kib_per_session);
    std::fflush(stdout);
}

void kit_run(const Rig& rig, int run, Series& series)
{
    const KitFigures f = kit_session(rig);
    series.kit_to_picture.push_back(f.to_picture_ms);
    series.kit_frames.push_back(f.frames_per_second);
    std::printf("run %d, kit:  Enter to first picture %.0f ms, moving square %.1f frames/s\n", run, f.to_picture_ms,
                f.frames_per_second);
    std::fflush(stdout);
}

// The time one look at the whole admin display takes: the kit's first picture is timed no finer.
double admin_look_ms(const e2e::Display& admin_display)
{
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i)
        admin_display.pixels_near(red);
    return bench::seconds_since(start) * 100;
}

void print_row(const char* figure, const std::string& page, const std::string& kit = "-")
{
    std::printf("  %-46s %-22s %s\n", figure, page.c_str(), kit.c_str());
}

void print_summary(const Series& s, int runs, int sessions, double look_ms)
{
    using bench::spread_text;
    const std::string title = "medians [lowest-highest] of " + std::to_string(runs) + " runs";
    std::printf("\n%-48s %-22s %s\n", title.c_str(), "page in Chromium", "admin kit");
    print_row("page load to Connect enabled (ms)", spread_text(s.page_load, "%.0f"));
    print_row("the same with Chromium's start (ms)", spread_text(s.page_start_and_load, "%.0f"));
    print_row("Enter to first picture (ms)", spread_text(s.page_to_picture, "%.0f"),
              spread_text(s.kit_to_picture, "%.0f"));
    print_row("moving square (frames/s)", spread_text(s.page_frames, "%.1f"), spread_text(s.kit_frames, "%.1f"));
    print_row("quorvin-web per waiting session (KiB)", spread_text(s.page_kib, "%.0f"));
    std::printf(
        "what they measure:\n"
        "  page load to Connect enabled: from asking a running Chromium for the page, in a browser context\n"
        "    of its own (nothing cached), until the page is ready with Connect enabled; with Chromium's start:\n"
        "    the same from the start of the page's driver, Chromium's start included.\n"
        "  Enter to first picture: from just before Enter is sent (the page: to the browser; the kit: xdotool\n"
        "    into the admin window, freshly started, its broker link and repeater already there) until the\n"
        "    helper's side shows the user display: each half's share of its colour within 0.05 of the user\n"
        "    display's. The page's includes its broker dialogue through quorvin-web, and its canvas is looked\n"
        "    at every 100 ms (up to 100 ms late); the kit's screen every 5 ms plus one look (%.0f ms here).\n"
        "  moving square: a 40x40 square moving 4 pixels every 10 ms on the user display; changes of its\n"
        "    place along its middle row, looked at up to 60 times a second (the page: once per animation\n"
        "    frame in its canvas; the kit: that row of the admin display, in the viewer), for %d s.\n"
        "  memory: quorvin-web's resident growth with %d sessions that wait at the repeater.\n",
        look_ms, measure_seconds, sessions);
}

struct Options {
    int runs = 3, sessions = 50;
};

Options options_of(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--runs")
            o.runs = std::max(1, std::atoi(argv[i + 1]));
        else if (name == "--sessions")
            o.sessions = std::max(1, std::atoi(argv[i + 1]));
        else
            throw std::runtime_error("usage: web_page_bench [--runs N] [--sessions S]");
    }
    if (argc % 2 == 0)
        throw std::runtime_error("usage: web_page_bench [--runs N] [--sessions S]");
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = options_of(argc, argv);
        const std::string host = private_loopback_host();
        if (host.empty())
            throw std::runtime_error("ports 5555, 5500 and 5901 are taken on every loopback address");
        const std::string folder = temporary_folder("quorvin web bench");
        e2e::Display user_display(640, 480, folder), admin_display(1280, 1024, folder);
        // The memory figure's waiting sessions ask for numbers nobody holds, all from quorvin-web's
        // one address: the guessing limits would end them and then hold back the admin kit too.
        Services services(host, folder,
                          {.broker_limits = {{"unknown_repeater_sets_per_minute", "100000"},
                                             {"service_unknown_repeater_sets_per_minute", "100000"}},
                           .repeater_flags = {"--max-connections-per-address", "100000",
                                              "--max-unmatched-ids-per-minute", "100000"}});
        Kit user_kit("user", host, folder), admin_kit("admin", host, folder);
        const Rig rig{host, folder, services, user_display, admin_display, user_kit, admin_kit, options.sessions};
        std::printf("the helper's page in Chromium (viewport 1000x800) beside the admin kit (its viewer on Xvfb "
                    "1280x1024),\nthe same user kit (Xvfb 640x480, x11vnc), broker and repeater on loopback; page and "
                    "kit take turns\n");
        const double look_ms = admin_look_ms(admin_display);
        const bench::MachineLoad start = bench::machine_load();
        Series series;
        for (int run = 1; run <= options.runs; ++run) {
            if (run % 2) {
                page_run(rig, run, series);
                kit_run(rig, run, series);
            } else {
                kit_run(rig, run, series);
                page_run(rig, run, series);
            }
        }
        const bench::MachineLoad end = bench::machine_load();
        print_summary(series, options.runs, options.sessions, look_ms);
        std::printf("machine: %s\n", bench::machine_text(start, end).c_str());
        std::filesystem::remove_all(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "web_page_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
