// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/widgets/connecting_dialog.h"

#include "ui/widgets/localisation.h"
#include "ui/widgets/main_controls.h"

#include <QLabel>

namespace quorvin::ui {

namespace fixed_text = support::fixed_text;

// Sets the closing time but does not start the timer; that happens on showing, so time spent
// hidden does not count. connect1Click() reads the interval back as its limit for somebody to
// join.
TAbl_connecting::TAbl_connecting(QWidget* parent, int close_after_ms) : QDialog(parent)
{
    setObjectName("Abl_connecting");
    setWindowTitle(fixed_text::product_title);
    resize(264, 96);
    Label1 = new QLabel(fixed_text::connecting, this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(43, 39, 179, 17);
    Timer1.setObjectName("Timer1");
    Timer1.setInterval(close_after_ms);
    connect(&Timer1, &QTimer::timeout, this, &TAbl_connecting::Timer1Timer);
}

// Each showing restarts the countdown, so a reopened notice gets its full time.
void TAbl_connecting::showEvent(QShowEvent* event)
{
    FormShow();
    centre_on_screen(this);
    QDialog::showEvent(event);
}

void TAbl_connecting::FormShow() { Timer1.start(); }

void TAbl_connecting::Timer1Timer()
{
    // QTimer repeats by default and would go on firing behind the closed dialog.
    Timer1.stop();
    close();
}

void TAbl_connecting::show_in_front()
{
    show();
    raise();
    activateWindow();
}

} // namespace quorvin::ui
