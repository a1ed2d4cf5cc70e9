// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The notice shown while the viewer starts; it closes itself.

#include <QDialog>
#include <QTimer>

class QLabel;

namespace quorvin::ui {

class TAbl_connecting : public QDialog {
    Q_OBJECT
public:
    static constexpr int default_close_after_ms = 20000;

    explicit TAbl_connecting(QWidget* parent = nullptr, int close_after_ms = default_close_after_ms);

    void FormShow();
    void Timer1Timer();
    // Non-modal: shows it and brings it to the front.
    void show_in_front();

    QLabel* Label1;
    QTimer Timer1;

protected:
    void showEvent(QShowEvent* event) override;
};

} // namespace quorvin::ui
