// SPDX-License-Identifier: GPL-2.0-or-later
// The helper's page in Debian's Chromium against the user kit on Xvfb, the services and
// quorvin-web, printing: page load to Connect enabled, Enter to the first picture, frames per
// second of a moving square as the page's canvas shows them, and quorvin-web's memory per open
// session. Usage: web_page_bench [sessions for the memory figure]

#include "session_rig.h"
#include "web_rig.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace e2e;
using namespace harness;
using namespace std::chrono_literals;

constexpr Colour red{0xff, 0, 0}, blue{0, 0, 0xff};
constexpr int measure_seconds = 5;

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
        const int size = 40, y = display.height() / 2 - size / 2;
        for (int step = 0; !stop_; ++step) {
            const int place = (step * 4) % (display.width() - size);
            XClearWindow(x, root);
            XSetForeground(x, gc, 0x00ff00);
            XFillRectangle(x, root, gc, place, y, size, size);
            XSync(x, False);
            std::this_thread::sleep_for(10ms);
        }
        XFreeGC(x, gc);
        XCloseDisplay(x);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return -1;
}

std::string step(const std::string& log, const std::string& name, int group = 1)
{
    std::smatch found;
    if (!std::regex_search(log, found, std::regex("step " + name + " ([0-9]+) ?([0-9.]*)")))
        return "?";
    return found[group];
}

// Open sessions that wait at the repeater for a number nobody holds, then the service's growth.
double memory_per_session(web_rig::WebProcess& web, int sessions)
{
    const long before = resident_kib(web.process().pid());
    std::vector<std::unique_ptr<web_rig::PageClient>> pages;
    for (int i = 0; i < sessions; ++i) {
        auto page = std::make_unique<web_rig::PageClient>(web.port());
        page->send_text("connect " + std::to_string(900000000 + i));
        if (page->word() != "bridge")
            throw std::runtime_error("a waiting session did not reach the repeater");
        page->bytes(12);
        page->send_bytes(id_block(std::to_string(900000000 + i)));
        pages.push_back(std::move(page));
    }
    std::this_thread::sleep_for(500ms);
    const long after = resident_kib(web.process().pid());
    return static_cast<double>(after - before) / sessions;
}

} // namespace

int main(int argc, char** argv)
{
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 50;
    const std::string host = private_loopback_host();
    if (host.empty()) {
        std::fprintf(stderr, "ports 5555, 5500 and 5901 are taken on every loopback address\n");
        return 1;
    }
    const std::string folder = temporary_folder("quorvin web bench");
    e2e::Display user_display(640, 480, folder);
    user_display.paint_halves(red, blue);
    Services services(host, folder);
    Kit user_kit("user", host, folder);
    auto user = user_kit.start(user_display);
    if (!eventually([&] { return !user_kit.number().empty(); }, 60s)) {
        std::fprintf(stderr, "no number\n");
        return 1;
    }
    web_rig::WebProcess web({.broker_port = 5555,
                             .repeater_viewer_port = 5901,
                             .page_folder = QUORVIN_PAGE_DIR,
                             .settings = {{"broker_host", host},
                                          {"max_sessions", "1000"},
                                          {"max_sessions_per_address", "1000"},
                                          {"max_connections_per_address", "1000"},
                                          {"join_wait_seconds", "120"}}});
    const std::string url = "https://127.0.0.1:" + std::to_string(web.port()) + "/";
    const double half = user_display.width() * user_display.height() / 2.0;
    Process browser({QUORVIN_NODE, QUORVIN_BROWSER_DRIVER, url, user_kit.number(), folder,
                     std::to_string(user_display.pixels_near(red) / half),
                     std::to_string(user_display.pixels_near(blue) / half), "--measure-frames",
                     std::to_string(measure_seconds)},
                    {}, folder + "/browser.log");
    const auto log = [&] { return read_text_file(folder + "/browser.log"); };
    if (!eventually([&] { return log().find("step first-picture") != std::string::npos || !browser.running(); },
                    120s) ||
        log().find("step first-picture") == std::string::npos) {
        std::fprintf(stderr, "no picture in the page:\n%s\n", log().c_str());
        return 1;
    }
    {
        MovingSquare square(user_display);
        eventually([&] { return log().find("step frames") != std::string::npos || !browser.running(); },
                   std::chrono::seconds(measure_seconds + 60));
    }
    std::ofstream(folder + "/close-page") << "now\n";
    browser.wait_exit(60s);
    user->wait_exit(30s);
    const std::string text = log();
    std::printf("helper's page in Chromium (user kit on Xvfb 640x480, x11vnc, loopback):\n");
    std::printf("  page load to Connect enabled:   %s ms\n", step(text, "connect-enabled").c_str());
    std::printf("  Enter to first picture:         %s ms\n", step(text, "first-picture", 2).c_str());
    std::printf("  moving square through the page: %s frames per second\n", step(text, "frames", 2).c_str());
    std::printf("  quorvin-web memory per open session (%d waiting sessions): %.0f KiB\n", sessions,
                memory_per_session(web, sessions));
    std::filesystem::remove_all(folder);
    return 0;
}
