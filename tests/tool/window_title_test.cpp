// SPDX-License-Identifier: GPL-2.0-or-later
// The title bars as the X server holds them (_NET_WM_NAME and WM_NAME), for every window the
// admin side shows, with and without branding, and the window class beside them.

#include "window_fixture.h"

#include "ui/widgets/main_controls.h"
#include "ui/widgets/connecting_dialog.h"

#include <QTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace {

using namespace quorvin::core;
using namespace quorvin::support;
using namespace quorvin::ui;

// One text property of a window, read over a connection of our own.
std::string window_property(unsigned long window, const char* name)
{
    const std::unique_ptr<::Display, int (*)(::Display*)> x(XOpenDisplay(std::getenv("DISPLAY")), XCloseDisplay);
    if (!x)
        return "(no display)";
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(x.get(), name, False);
    if (XGetWindowProperty(x.get(), window, property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &left,
                           &data) != Success ||
        !data)
        return "(no " + std::string(name) + ")";
    const std::string text(reinterpret_cast<const char*>(data), items);
    XFree(data);
    return text;
}

struct TitleBar {
    std::string net_wm_name;
    std::string wm_name;
};

// What the X server shows once the toolkit has sent it, or what it shows after a while.
TitleBar title_bar_of(const QWidget& window, const std::string& expected)
{
    TitleBar seen;
    serve_events_until(
        [&] {
            seen = {window_property(window.winId(), "_NET_WM_NAME"), window_property(window.winId(), "WM_NAME")};
            return seen.net_wm_name == expected && seen.wm_name == expected;
        },
        8000);
    return seen;
}

// The title bar of the next modal window that `open` shows; that window is closed again.
TitleBar title_bar_of_modal(const std::function<void()>& open, const std::string& expected)
{
    TitleBar seen{"(no modal window)", "(no modal window)"};
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        watcher.stop();
        seen = title_bar_of(*modal, expected);
        modal->close();
    });
    watcher.start(20);
    open();
    return seen;
}

// The class half of WM_CLASS ("instance\0class\0"): what window lists and task bars group by.
std::string window_class_of(const QWidget& window)
{
    const std::string both = window_property(window.winId(), "WM_CLASS");
    const std::size_t end = both.find('\0');
    return end == std::string::npos ? both : std::string(both.c_str() + end + 1);
}

struct TitleCase {
    const char* name;
    const char* brand_ini; // nullptr: no branding
    std::string main_window;
    std::string message_box; // the application title
};

std::ostream& operator<<(std::ostream& out, const TitleCase& c) { return out << c.name; }

class TitleBars : public AdminWindowTest, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(TitleBars, ShowExactlyTheCaptions)
{
    const TitleCase& c = GetParam();
    if (c.brand_ini)
        kit.write_file("brand.ini", c.brand_ini);
    answer_connect_requests(broker, "", ""); // no repeater, so the connect action ends in a message box
    TAbl_fo& w = start();
    set_effects(nullptr); // the program's own message boxes

    const TitleBar main_window = title_bar_of(w, c.main_window);
    EXPECT_EQ(main_window.net_wm_name, c.main_window);
    EXPECT_EQ(main_window.wm_name, c.main_window);
    // The toolkit takes the class once a process, from its first window; ctest gives each case a process.
    static bool first_window_here = true;
    if (std::exchange(first_window_here, false))
        EXPECT_EQ(window_class_of(w), c.message_box);

    const TitleBar settings = title_bar_of_modal([&] { w.Settings1Click(); }, fixed_text::settings);
    EXPECT_EQ(settings.net_wm_name, fixed_text::settings);
    EXPECT_EQ(settings.wm_name, fixed_text::settings);

    set_number_text(w.controls().Edit1, "987654321");
    const TitleBar message_box = title_bar_of_modal([&] { w.connect1Click(); }, c.message_box);
    EXPECT_EQ(message_box.net_wm_name, c.message_box);
    EXPECT_EQ(message_box.wm_name, c.message_box);

    w.connecting_dialog()->show_in_front();
    const TitleBar connecting = title_bar_of(*w.connecting_dialog(), fixed_text::product_title);
    EXPECT_EQ(connecting.net_wm_name, fixed_text::product_title);
    EXPECT_EQ(connecting.wm_name, fixed_text::product_title);
}

INSTANTIATE_TEST_SUITE_P(
    Kits, TitleBars,
    ::testing::Values(TitleCase{"Unbranded", nullptr, "Instant connect...   (ver.1.11)", "Quorvin Instant"},
                      TitleCase{"Branded", "[BRAND]\nwindow_caption = Helpdesk\ntitle = Acme Support\n",
                                "Helpdesk   (ver.1.11)", "Acme Support"}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

} // namespace
