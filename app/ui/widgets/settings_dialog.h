// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The settings dialog: the admin side's own repeater, automatic scaling and low-colour mode.

#include "core/app_state.h"

#include <QDialog>

#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvin::ui {

// The three values as stored: "..." stands for no repeater of one's own.
struct StoredSettings {
    std::string repeater;
    int auto_scaling = 0;
    int color = 0;
    bool operator==(const StoredSettings&) const = default;
};

StoredSettings settings_to_store(const std::string& repeater, bool auto_scaling, bool color_256);

struct SettingsServices {
    std::function<bool(const std::string& host)> probe_repeater;
    // Throws when the values cannot be stored.
    std::function<void(const StoredSettings&)> write_settings;
    std::function<void(const std::string& text)> show_message;
};

// A flat line along the top edge, as a separator.
class Bevel : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TAbl_beall : public QDialog {
    Q_OBJECT
public:
    TAbl_beall(core::AppState& state, SettingsServices services, QWidget* parent = nullptr);

    void FormShow();
    void BitBtn1Click();
    void BitBtn2Click();

    QLabel* Label1;
    QLineEdit* Edit1;
    QCheckBox* CheckBox1;
    QCheckBox* CheckBox2;
    Bevel* Bevel1;
    QPushButton* BitBtn1;
    QPushButton* BitBtn2;

protected:
    void showEvent(QShowEvent* event) override;

private:
    core::AppState& state_;
    SettingsServices services_;
    bool accepting_ = false;
};

} // namespace quorvin::ui
