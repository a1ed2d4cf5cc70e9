// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A main window on a temporary kit, talking to a scripted broker on a loopback address of its own.

#include "core/application.h"
#include "scripted_broker.h"
#include "support/fixed_text.h"
#include "tool_fixture.h"
#include "ui/main_window.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

class WindowTest : public ::testing::Test {
protected:
    static KitOptions kit_options(bool user_side)
    {
        KitOptions o;
        o.user_side = user_side;
        o.broker_host = private_loopback_address(1);
        o.fallback_host = o.broker_host;
        return o;
    }

    explicit WindowTest(bool user_side = true)
        : kit(kit_options(user_side)),
          broker(kit_options(user_side).broker_host, std::to_string(QUORVIN_CIPHER_KEY_NUMBER),
                 quorvin::protocol::CipherParams{std::to_string(QUORVIN_CIPHER_STEP_ORDER), QUORVIN_CIPHER_SHIFT})
    {
    }

    void TearDown() override
    {
        window.reset();
        quorvin::core::set_application_title(
            quorvin::support::fixed_text::product_title); // branding may have renamed it
        stop_recorders();
    }

    quorvin::ui::TAbl_fo& start(quorvin::session::Desktop desktop = quorvin::session::Desktop::x11)
    {
        EXPECT_TRUE(broker.listening()) << broker.host();
        window = std::make_unique<quorvin::ui::TAbl_fo>(quorvin::ui::TAbl_fo::Options{kit.app_dir(), desktop});
        window->show();
        return *window;
    }

    // Arguments a recording program was started with, once it has written them.
    std::vector<std::string> recorded(const std::string& program, int timeout_ms = 10000) const;
    void stop_recorders() const;
    bool window_closed() const { return !window || !window->isVisible(); }

    RecordingEffects effects;
    TempKit kit;
    ScriptedBroker broker;
    std::unique_ptr<quorvin::ui::TAbl_fo> window;
};

class AdminWindowTest : public WindowTest {
protected:
    AdminWindowTest() : WindowTest(false) {}
};
