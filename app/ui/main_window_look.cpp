// SPDX-License-Identifier: GPL-2.0-or-later
// The main window's look per side, its first showing and its own handlers.

#include "ui/main_window.h"

#include "protocol/broker_messages.h"
#include "core/application.h"
#include "core/effects.h"
#include "core/settings_store.h"
#include "support/ExtendedSSL.h"
#include "crypto/host_identity.h"
#include "support/scope_guards.h"
#include "support/ui_wait.h"
#include "session/server_note.h"
#include "session/x11_check.h"
#include "ui/widgets/branding.h"
#include "ui/widgets/localisation.h"
#include "ui/widgets/main_controls.h"
#include "ui/widgets/settings_dialog.h"
#include "ui/widgets/connecting_dialog.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenu>
#include <QPushButton>
#include <QFileInfo>

namespace quorvin::ui {

using core::effects;
using core::set_application_title;
using core::settings_key;
using core::SettingsKey;
using protocol::id_delete;
using support::AtScopeExit;
using crypto::host_mac_address;
using support::pause_half_seconds;

namespace {

// Joined to install_.product_web_address as it stands, so the slash between the two comes from
// here.
constexpr const char* product_page_path = "/products/instant-version";

QString qs(const std::string& text) { return QString::fromStdString(text); }

bool file_exists(const std::string& path) { return QFileInfo::exists(qs(path)); }

} // namespace

// controls_ has to be filled first: wire_controls() dereferences it, and so do the show step and
// the handlers later.
void TAbl_fo::build_window()
{
    controls_ = std::make_unique<MainControls>(build_main_controls(this));
    centre_on_screen(this);
    wire_controls();
}

// Must run before a handler can open either dialog, because Settings1Click() and connect1Click()
// use the two pointers without a check. The settings dialog reaches the outside through the three
// functions in services; the probe one captures this window, so it must not be called after the
// window is gone. The connecting notice has the window as its Qt parent, which deletes it.
void TAbl_fo::create_dialogs()
{
    SettingsServices services;
    services.probe_repeater = [this](const std::string& host) { return probe_repeater(host); };
    services.write_settings = [](const StoredSettings& values) { write_dialog_settings(values); };
    services.show_message = [](const std::string& text) { effects().show_message(text); };
    Abl_beall = new TAbl_beall(*this, services, this);
    Abl_connecting = new TAbl_connecting(this);
}

// Each connection names this window as its context object, so Qt drops it when the window is
// destroyed and no lambda runs on a dead pointer. The picture img3 and the menu entry Exit1 share
// one handler and so close the window the same way.
void TAbl_fo::wire_controls()
{
    MainControls& c = *controls_;
    connect(c.img3, &ClickLabel::clicked, this, [this] { img3lick(); });
    connect(c.Exit1, &QAction::triggered, this, [this] { img3lick(); });
    connect(c.img4, &ClickLabel::clicked, this, [this] { img4Click(); });
    connect(c.psvtrnslbl1, &ClickLabel::doubleClicked, this, [this] { psvtrnslbl1DblClick(); });
    connect(c.connect1, &QPushButton::clicked, this, [this] { connect1Click(); });
    connect(c.Edit1, &NumberEdit::keyReleased, this, [this](int key) { Edit1KeyUp(key); });
    connect(c.Settings1, &QAction::triggered, this, [this] { Settings1Click(); });
}

// The order matters. The language comes first because the texts depend on it. The side is settled
// next, since apply_branding() reads user_mode to choose its side text, and brand texts must land
// on top of the localised ones. The refusal of an unshareable desktop follows the branding so that
// no brand text covers it. Fitting comes last, when the texts are final.
void TAbl_fo::FormShow()
{
    lang = "EN";
    // A failure while asking for the preferred languages must not stop the window from showing; it
    // falls back to English.
    try {
        os_tag = "MAC";
        lang = detect_language(effects().preferred_languages());
    } catch (...) {
        lang = "EN";
    }
    fit_header_and_band(*controls_, height());
    // This one file decides the side: present means the user side, absent the admin side. app_dir
    // is joined without a separator, so it has to end in a slash.
    if (file_exists(app_dir + "ssvnc/x11vnc"))
        arrange_user_side();
    else
        arrange_admin_side();
    controls_->img3->setToolTip(qs(loc_text(LocKey::loc_exit, lang)));
    controls_->Exit1->setText(qs(loc_text(LocKey::loc_exit, lang)));
    apply_branding();
    // Added after the branding, which may have replaced the whole title. A caption "Help" with
    // version "1.2" becomes "Help   (ver.1.2)".
    setWindowTitle(windowTitle() + qs("   (ver." + prog_version + ")"));
    if (user_mode && !can_be_shared(options_.desktop))
        refuse_unshareable_desktop();
    fit_window_texts(*controls_);
}

// Leaves user_mode as it is, unlike the admin side, which clears it. On a desktop that cannot be
// shared no number is requested here; FormShow() puts up the refusal later, once the branding is
// done.
void TAbl_fo::arrange_user_side()
{
    MainControls& c = *controls_;
    c.psvtrnslbl1->setText(qs(loc_text(LocKey::loc_user_hint, lang)));
    c.connect1->setVisible(false);
    c.img4->setVisible(true);
    c.Edit1->setReadOnly(true);
    session::ServerNote::remove_abandoned();
    if (can_be_shared(options_.desktop))
        start_asking();
}

// No number is asked for: a helper who got one would see a black screen.
void TAbl_fo::refuse_unshareable_desktop()
{
    MainControls& c = *controls_;
    const std::string text = loc_text(LocKey::loc_desktop_not_shared, lang);
    c.psvtrnslbl1->setText(qs(text));
    c.Edit1->setVisible(false);
    c.img4->setVisible(false);
    effects().show_message(text);
}

// user_mode must be false before start_asking(), which sends its first request at once and marks
// it "A" or "U" by that flag. host_mac is kept for connect1Click(), which sends it along with the
// number and the repeater.
void TAbl_fo::arrange_admin_side()
{
    MainControls& c = *controls_;
    user_mode = false;
    read_repeater_setting();
    x11_check().check_at_show();
    c.connect1->setText(qs(loc_text(LocKey::loc_connect, lang)));
    c.psvtrnslbl1->setText(qs(admin_instruction(lang, install_.product_web_address)));
    c.Settings1->setVisible(true);
    Timer_indul.start();
    host_mac = host_mac_address();
    start_asking();
}

// The key is opened with "O", used, and handed back with "C"; the read has to stay between the two
// calls. With no "Repeater" value stored, repeater_cfg keeps what it had.
void TAbl_fo::read_repeater_setting()
{
    std::unique_ptr<SettingsKey> key;
    settings_key("O", key);
    if (const auto cfg = key->read_text("Repeater"))
        repeater_cfg = *cfg;
    // Three dots count as no repeater set, the same as an empty text.
    if (repeater_cfg == "...")
        repeater_cfg.clear();
    settings_key("C", key);
}

// The toolkit takes the window class (WM_CLASS) from the application title once, when it makes
// the first window: the brand's title must be in place before that. An unreadable brand file is
// for the show step to meet.
void TAbl_fo::apply_brand_title()
{
    try {
        // user_mode affects the side text alone, so the title is the same whether or not the side
        // has been settled yet.
        if (const auto title = read_brand_texts(app_dir, user_mode).title)
            set_application_title(*title);
    } catch (const std::exception&) {
    }
}

// Each text is replaced only if the brand file supplies it; otherwise the localised text set
// earlier in FormShow() stays. The exit caption goes to both the tooltip and the menu entry, which
// otherwise share one localised text too. A brand file that exists but cannot be read throws from
// here, before any text has been changed.
void TAbl_fo::apply_branding()
{
    MainControls& c = *controls_;
    const BrandTexts texts = read_brand_texts(app_dir, user_mode);
    if (texts.window_caption)
        setWindowTitle(qs(*texts.window_caption));
    if (texts.title) {
        c.lbl2->setText(qs(*texts.title));
        set_application_title(*texts.title);
    }
    if (texts.side_text)
        c.psvtrnslbl1->setText(qs(*texts.side_text));
    if (texts.button_caption)
        c.connect1->setText(qs(*texts.button_caption));
    if (texts.exit_caption) {
        c.img3->setToolTip(qs(*texts.exit_caption));
        c.Exit1->setText(qs(*texts.exit_caption));
    }
    // img2 takes the logo and img1 the header picture.
    apply_brand_pictures(app_dir, c.img2, c.img1);
}

// Called through the settings dialog's services from a lambda that captures no window, so it
// cannot touch window state. "Repeater" is the same value read_repeater_setting() reads;
// repeater_cfg in the running window is not updated here.
void TAbl_fo::write_dialog_settings(const StoredSettings& values)
{
    std::unique_ptr<SettingsKey> key;
    settings_key("O", key);
    key->write_text("Repeater", values.repeater);
    key->write_integer("AutoScaling", values.auto_scaling);
    key->write_integer("Color", values.color);
    settings_key("C", key);
}

void TAbl_fo::show_number(const std::string& number) { set_number_text(controls_->Edit1, number); }

std::string TAbl_fo::number_field_text() const { return number_text(controls_->Edit1); }

void TAbl_fo::img3lick() { close(); }

// Enter acts as the connect button on the admin side, and Escape closes the window on either side.
void TAbl_fo::Edit1KeyUp(int key)
{
    if (key == NumberEdit::key_enter) {
        if (!user_mode) // the user side has no connect action
            connect1Click();
    } else if (key == NumberEdit::key_escape)
        img3lick();
}

void TAbl_fo::psvtrnslbl1DblClick()
{
    if (!user_mode)
        effects().open_url(install_.product_web_address + product_page_path);
}

void TAbl_fo::Settings1Click() { Abl_beall->exec(); }

// Gives up the current number and asks for a new one. The hidden picture doubles as the guard
// against a second run: a click handled during one of the pauses finds it hidden and returns.
void TAbl_fo::img4Click()
{
    QWidget* renew = controls_->img4;
    if (renew->isHidden())
        return;
    renew->setVisible(false);
    // Runs on every way out, a throwing send included, so the picture cannot stay hidden for good.
    AtScopeExit show_again([renew] { renew->setVisible(true); });
    // The broker is told to delete the old number while user_id still holds it. Both fields are
    // then cleared together, because Timer_vncTimer() launches the sharing as soon as it finds a
    // number and a repeater.
    if (!user_id.empty()) {
        send_message(id_delete(user_id), true);
        pause_half_seconds(1);
        user_id.clear();
        repeater.clear();
    }
    // A new number is asked for like the first: again by itself until one comes.
    start_asking();
    // Keeps the picture hidden for another ten half seconds, about five seconds, so new numbers
    // cannot be requested in quick succession.
    pause_half_seconds(10);
}

} // namespace quorvin::ui
