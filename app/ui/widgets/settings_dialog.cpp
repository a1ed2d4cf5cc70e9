// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/widgets/settings_dialog.h"

#include "ui/widgets/localisation.h"
#include "ui/widgets/main_controls.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

#include <stdexcept>

namespace quorvin::ui {

using core::AppState;

namespace fixed_text = support::fixed_text;

namespace {

// Modal settings form that moves three values between the shared AppState and storage. Each show
// fills the fields from the state through FormShow. OK probes the repeater, then writes through
// the injected services, then updates the state, and closes only if each step succeeded. Cancel
// leaves both untouched. The placeholder below exists only in stored form; the state keeps an
// empty string.
constexpr const char* no_repeater = "...";

// The dialog goes last to the constructor as the parent, so Qt deletes the widget with it and the
// raw member pointers need no cleanup.
template <typename Widget, typename... Args>
Widget* make(QWidget* dialog, const char* name, QRect geometry, Args&&... args)
{
    auto* widget = new Widget(std::forward<Args>(args)..., dialog);
    widget->setObjectName(name);
    widget->setGeometry(geometry);
    return widget;
}

} // namespace

// For example, an empty repeater with scaling on and low colour off gives {"...", 1, 0}.
StoredSettings settings_to_store(const std::string& repeater, bool auto_scaling, bool color_256)
{
    return {repeater.empty() ? no_repeater : repeater, auto_scaling ? 1 : 0, color_256 ? 256 : 0};
}

// Paints only the top two pixel rows, dark above light; the rest of the widget's height stays
// empty.
void Bevel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawLine(0, 0, width() - 1, 0);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawLine(0, 1, width() - 1, 1);
}

// The state is kept by reference, so it must outlive the dialog.
TAbl_beall::TAbl_beall(AppState& state, SettingsServices services, QWidget* parent)
    : QDialog(parent), state_(state), services_(std::move(services))
{
    setObjectName("Abl_beall");
    setWindowTitle(fixed_text::settings);
    setFixedSize(259, 172);
    setFont(design_font(11));

    Label1 = make<QLabel>(this, "Label1", {8, 18, 48, 16}, fixed_text::repeater);
    Edit1 = make<QLineEdit>(this, "Edit1", {80, 16, 169, 22});
    CheckBox1 = make<QCheckBox>(this, "CheckBox1", {81, 48, 144, 18}, fixed_text::auto_scaling);
    CheckBox2 = make<QCheckBox>(this, "CheckBox2", {81, 64, 81, 18}, fixed_text::color_256);
    Bevel1 = make<Bevel>(this, "Bevel1", {8, 130, 241, 9});
    BitBtn1 = make<QPushButton>(this, "BitBtn1", {8, 141, 73, 25}, style()->standardIcon(QStyle::SP_DialogOkButton),
                                fixed_text::ok);
    BitBtn2 = make<QPushButton>(this, "BitBtn2", {174, 141, 75, 25},
                                style()->standardIcon(QStyle::SP_DialogCancelButton), fixed_text::cancel);
    BitBtn1->setDefault(true);
    setTabOrder(Edit1, CheckBox1);
    setTabOrder(CheckBox1, CheckBox2);
    setTabOrder(CheckBox2, BitBtn1);
    setTabOrder(BitBtn1, BitBtn2);

    connect(BitBtn1, &QPushButton::clicked, this, &TAbl_beall::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TAbl_beall::BitBtn2Click);
}

void TAbl_beall::showEvent(QShowEvent* event)
{
    FormShow();
    centre_on_screen(this);
    QDialog::showEvent(event);
}

void TAbl_beall::FormShow()
{
    Edit1->setText(QString::fromStdString(state_.repeater_cfg));
    CheckBox1->setChecked(state_.auto_scaling);
    CheckBox2->setChecked(state_.color_depth == 256);
    Edit1->setFocus();
}

void TAbl_beall::BitBtn1Click()
{
    // The probe waits while serving events, so a second OK could arrive meanwhile.
    if (accepting_)
        return;
    accepting_ = true;
    // Clears the flag on each way out, including the early returns and exceptions.
    const struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{accepting_};

    // An empty name means no repeater and skips the probe. The copy makes sure that the name
    // probed is the name stored, even if the field changes during the wait.
    const std::string repeater = Edit1->text().toStdString();
    if (!repeater.empty() && !services_.probe_repeater(repeater)) {
        services_.show_message(fixed_text::repeater_not_responding);
        return;
    }
    const bool auto_scaling = CheckBox1->isChecked();
    const bool color_256 = CheckBox2->isChecked();
    try {
        services_.write_settings(settings_to_store(repeater, auto_scaling, color_256));
    } catch (const std::exception& e) {
        services_.show_message(std::string("The settings could not be saved: ") + e.what());
        return;
    }
    // Reached only after a successful write, so a failed save leaves the running settings as they
    // were.
    state_.repeater_cfg = repeater;
    state_.auto_scaling = auto_scaling;
    state_.color_depth = color_256 ? 256 : 0;
    accept();
}

void TAbl_beall::BitBtn2Click() { reject(); }

} // namespace quorvin::ui
