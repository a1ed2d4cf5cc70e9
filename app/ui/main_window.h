// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The main window: owns the state of a run, the broker client and the timers.

#include "signalling/asking_again.h"
#include "signalling/broker_client.h"
#include "signalling/link_opening.h"
#include "core/app_state.h"
#include "core/install_config.h"
#include "session/desktop_choice.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace quorvin::session {
class ServerNote;
class X11Check;
} // namespace quorvin::session

namespace quorvin::ui {

class AdminSessionWatch;
class TAbl_beall;
class TAbl_connecting;
struct MainControls;
struct StoredSettings;

class TAbl_fo : public QWidget, public core::AppState {
    Q_OBJECT
public:
    struct Options {
        std::string app_dir;                              // empty: the folder of the executable
        session::Desktop desktop = session::Desktop::x11; // what the user side would share
        std::string fonts_dir;                            // empty: "fonts" beside the executable
    };

    TAbl_fo();
    explicit TAbl_fo(Options options);
    ~TAbl_fo() override;

    // Start-up and shutdown.
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void handle_application_error(QObject* sender, std::exception_ptr error);

    // Broker signalling.
    std::string crypt_text(const std::string& mode, const std::string& text) const;
    void send_message(const std::string& message, bool link_check);
    bool ensure_broker_link();
    void aclientConnected();
    void aclientDisconnected();
    void poll_broker();
    void Timer_rcvTimer() { poll_broker(); }
    void poll_on_arrival();
    bool probe_broker(const std::string& host) const;
    bool probe_repeater(const std::string& host) const;
    void dispatch_reply(const std::vector<std::string>& fields);
    void send_connect_request(const std::string& role);
    void img4Click();
    // Asking again until the broker answers the connect request, and the status meanwhile.
    void start_asking();
    void Timer_askTimer();
    void write_log(const std::string& category, const std::string& text);

    // Sessions.
    void Timer_vncTimer();
    void Timer_indulTimer();
    void connect1Click();

    // Window handlers.
    void img3lick();
    void Edit1KeyUp(int key);
    void psvtrnslbl1DblClick();
    void Settings1Click();

    const core::InstallConfig& installation() const { return install_; }
    MainControls& controls() { return *controls_; }
    TAbl_beall* settings_dialog() const { return Abl_beall; }
    TAbl_connecting* connecting_dialog() const { return Abl_connecting; }
    // The admin side's watch of the helpers its Connect started (made at the first Connect).
    AdminSessionWatch& admin_watch();
    std::string number_field_text() const;

    signalling::BrokerClient aclient;
    QTimer Timer_rcv;
    QTimer Timer_vnc;
    QTimer Timer_indul;
    QTimer Timer_ask;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void create_key_exchange_encryptor();
    void read_startup_settings();
    void choose_broker_host();
    void write_message(const std::string& message);
    void refuse_version();
    void choose_admin_repeater(const std::string& offered);
    void show_number(const std::string& number);
    void build_window();
    void create_dialogs();
    void read_repeater_setting();
    session::X11Check& x11_check();
    void arrange_user_side();
    void refuse_unshareable_desktop();
    void prepare_server_note();
    void arrange_admin_side();
    void apply_brand_title();
    void apply_branding();
    static void write_dialog_settings(const StoredSettings& values);
    void wire_controls();
    void show_connect_error(const std::string& text);
    void ask_broker();
    void show_link_status();
    void broker_answered();
    // The notices of a running session, from the server's note; true when the ended session
    // left a notice that stays in the window.
    void show_sharing_notice();
    bool session_ended_with_notice();
    void stop_sharing_now();

    Options options_;
    core::InstallConfig install_;
    signalling::LinkOpening link_opening_;
    std::unique_ptr<MainControls> controls_;
    std::unique_ptr<session::X11Check> x11_check_;
    std::unique_ptr<session::ServerNote> server_note_;
    TAbl_beall* Abl_beall = nullptr;
    TAbl_connecting* Abl_connecting = nullptr;
    AdminSessionWatch* admin_watch_ = nullptr;
    bool shown_ = false;
    bool destroyed_ = false;
    bool connect_running_ = false;
    bool asking_ = false; // a connect request of the asking again is under way
    signalling::AskingAgain asking_again_;
    QElapsedTimer since_line_taken_;
};

} // namespace quorvin::ui
