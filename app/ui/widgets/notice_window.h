// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A notice about the session that the person reads and closes: non-modal, one text and an OK
// button, under the title it is given (the application's, which branding sets).

#include <QDialog>

#include <string>

class QLabel;
class QPushButton;

namespace quorvin::ui {

class TAbl_notice : public QDialog {
    Q_OBJECT
public:
    explicit TAbl_notice(QWidget* parent = nullptr);

    // Shows `text` under `title` (replacing an earlier notice still open) and brings it to the front.
    void show_text(const QString& title, const std::string& text);

    QLabel* Label1;
    QPushButton* ok1;
};

} // namespace quorvin::ui
