// SPDX-License-Identifier: GPL-2.0-or-later
// The main window's notices: the broker asked again until it answers, with the status while no
// number (or repeater) comes, and what the person sees while the screen is shared.

#include "ui/main_window.h"

#include "session/server_note.h"
#include "session/session_launch.h"
#include "support/scope_guards.h"
#include "ui/widgets/localisation.h"
#include "ui/widgets/main_controls.h"

namespace quorvin::ui {

using signalling::AskingAgain;
using signalling::LinkStatus;
using support::ScopedFlag;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace

void TAbl_fo::start_asking()
{
    asking_again_.start(AskingAgain::Clock::now());
    Timer_ask.start();
    ask_broker();
}

void TAbl_fo::ask_broker()
{
    ScopedFlag asking(asking_);
    // A request that got no answer may have gone out under a key the broker could not use.
    if (asking_again_.request_out())
        aclient.disconnect_from_broker();
    send_connect_request(user_mode ? "U" : "A");
    asking_again_.tried(AskingAgain::Clock::now(), aclient.connected());
    show_link_status();
}

// Ticks inside a connect, a pause of the request or the connect action only bring the status
// up to date: a request asked again there would drop the link that action waits on.
void TAbl_fo::Timer_askTimer()
{
    if (!asking_again_.waiting()) {
        Timer_ask.stop();
        return;
    }
    const bool busy = asking_ || link_opening_.opening() || connect_running_ || aclient.busy();
    if (!busy && asking_again_.due(AskingAgain::Clock::now()))
        ask_broker();
    show_link_status();
}

void TAbl_fo::show_link_status()
{
    std::string text;
    switch (asking_again_.status(AskingAgain::Clock::now())) {
    case LinkStatus::quiet: break;
    case LinkStatus::connecting: text = notice_text(NoticeKey::connecting, lang); break;
    case LinkStatus::unreachable: text = notice_text(NoticeKey::unreachable, lang, broker_host); break;
    case LinkStatus::not_answering: text = notice_text(NoticeKey::not_answering, lang); break;
    }
    set_notice(*controls_, qs(text));
}

void TAbl_fo::broker_answered()
{
    if (!asking_again_.waiting())
        return;
    asking_again_.answered();
    Timer_ask.stop();
    set_notice(*controls_, {});
}

void TAbl_fo::show_sharing_notice()
{
    std::string text = notice_text(NoticeKey::screen_shown, lang);
    if (server_note_ && server_note_->view_only())
        text += "\n" + notice_text(NoticeKey::view_only, lang);
    if (controls_->lblNotice->text() != qs(text))
        set_notice(*controls_, qs(text));
}

// A desktop that sent no picture: the window stays with the notice until the person closes it.
// The number and the instruction to read it out lead nowhere now; the notice takes their place.
bool TAbl_fo::session_ended_with_notice()
{
    if (!server_note_ || !server_note_->no_picture())
        return false;
    MainControls& c = *controls_;
    c.Edit1->setVisible(false);
    c.img4->setVisible(false);
    c.psvtrnslbl1->setVisible(false);
    c.lblNotice->setGeometry(c.psvtrnslbl1->x(), c.psvtrnslbl1->y(), c.psvtrnslbl1->width(),
                             c.lblNotice->geometry().bottom() + 1 - c.psvtrnslbl1->y());
    set_notice(c, qs(notice_text(NoticeKey::no_picture, lang)));
    return true;
}

// Closing the window ends the sharing before anything that waits for the broker.
void TAbl_fo::stop_sharing_now()
{
    if (user_mode && vnc_process != 0)
        session::stop_screen_sharing(user_id);
}

} // namespace quorvin::ui
