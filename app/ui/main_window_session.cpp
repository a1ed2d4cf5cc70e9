// SPDX-License-Identifier: GPL-2.0-or-later
// The main window's session handlers: the screen-sharing launch and watch, and the connect action.

#include "ui/main_window.h"

#include "protocol/broker_messages.h"
#include "core/effects.h"
#include "protocol/field_rules.h"
#include "protocol/messages.h"
#include "session/platform.h"
#include "session/server_note.h"
#include "session/session_launch.h"
#include "session/x11_check.h"
#include "support/scope_guards.h"
#include "support/text.h"
#include "support/ui_wait.h"
#include "ui/admin_session_watch.h"
#include "ui/widgets/localisation.h"
#include "ui/widgets/connecting_dialog.h"

namespace quorvin::ui {

using core::effects;
using core::show_info;
using session::color_mode;
using session::launch_screen_sharing;
using session::launch_viewer;
using session::platform_x11_profile;
using session::ServerNote;
using session::session_running;
using session::viewer_scale;
using session::ViewerRequest;
using session::X11Check;
using session::X11Effects;
using protocol::admin_repeater_set;
using protocol::user_repeater_request;
using support::AtScopeExit;
using support::pause_half_seconds;
using support::remove_char;
using support::ScopedFlag;

namespace fixed_text = support::fixed_text;

X11Check& TAbl_fo::x11_check()
{
    if (!x11_check_) {
        X11Effects shown{
            [](const std::string& text) { effects().show_message(text); },
            [](const std::string& text) { show_info(text); },
            [](const std::string& address) { effects().open_url(address); },
        };
        x11_check_ = std::make_unique<X11Check>(platform_x11_profile(install_.xquartz_download_page), shown);
    }
    return *x11_check_;
}

void TAbl_fo::Timer_vncTimer()
{
    if (user_id.empty())
        return;
    if (repeater.empty()) {
        if (++vnc_ticks > quorvin::protocol::reannounce_after_ticks) {
            vnc_ticks = 0;
            Timer_vnc.stop();
            AtScopeExit restart([this] { Timer_vnc.start(); }); // a failed send must not end the waiting for good
            send_message(user_repeater_request(user_id), true);
        }
        return;
    }
    Timer_vnc.stop();
    prepare_server_note();
    try {
        vnc_process = launch_screen_sharing(app_dir, repeater, user_id);
    } catch (...) {
        Timer_vnc.start(); // what failed now (a process listing without a free descriptor, say) may work next tick
        throw;
    }
    show_sharing_notice();
    Timer_indul.start();
    aclient.disconnect_from_broker();
}

void TAbl_fo::Timer_indulTimer()
{
    if (!user_mode) {
        Timer_indul.stop();
        return;
    }
    if (session_running()) {
        show_sharing_notice();
        return;
    }
    // The message box serves events: no further tick may show it again.
    Timer_indul.stop();
    if (session_ended_with_notice())
        return;
    if (server_note_ && server_note_->refused())
        effects().show_message(loc_text(LocKey::loc_sharing_refused, lang));
    close();
}

// Without a note the session still starts; a refusal then ends it without a word.
void TAbl_fo::prepare_server_note()
{
    if (server_note_)
        return;
    try {
        server_note_ = std::make_unique<ServerNote>();
    } catch (const std::exception&) {
    }
}

void TAbl_fo::connect1Click()
{
    if (connect_running_)
        return;
    ScopedFlag running(connect_running_);
    if (!aclient.connected()) {
        send_connect_request("A");
        pause_half_seconds(4);
    }
    if (repeater.empty()) {
        effects().show_message(fixed_text::repeater_missing);
        return;
    }
    user_id = remove_char(number_field_text(), '-');
    if (user_id.size() != quorvin::protocol::connection_number_digits) {
        effects().show_message(loc_text(LocKey::loc_bad_number, lang));
        return;
    }
    send_message(admin_repeater_set(user_id, repeater, host_mac), true);
    if (!x11_check().check_at_connect())
        return;
    Abl_connecting->show_in_front();
    AdminSessionWatch& watch = admin_watch();
    watch.prepare();
    try {
        vnc_process = launch_viewer(
            ViewerRequest{app_dir, repeater, user_id,
                          color_mode(color_depth, repeater, broker_repeater, install_.hosted_repeater_suffix),
                          viewer_scale(auto_scaling)});
    } catch (...) {
        watch.abandon();
        throw;
    }
    // Nobody joined while the connecting notice shows: the helper's person is told, nothing waits on.
    watch.started(vnc_process, user_id, std::chrono::milliseconds(Abl_connecting->Timer1.interval()), lang);
    aclient.disconnect_from_broker();
}

AdminSessionWatch& TAbl_fo::admin_watch()
{
    if (!admin_watch_)
        admin_watch_ = new AdminSessionWatch(this);
    return *admin_watch_;
}

} // namespace quorvin::ui
