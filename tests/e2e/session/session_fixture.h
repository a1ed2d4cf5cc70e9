// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The start of most session tests: the programs they need, a loopback address of their own,
// a folder kept when a test fails, the displays, the broker and repeater, and copies of both kits.

#include "session_rig.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace e2e {

struct Size {
    int width, height;
};

struct SessionSetup {
    // Each must be on the path, or the test is skipped.
    std::initializer_list<const char*> programs;
    std::string folder_stem;
    // No size: the user side has no display of this test's (it runs in a Wayland session).
    std::optional<Size> user_display = Size{800, 600};
    std::optional<Size> admin_display = Size{1280, 1024};
    bool services = true;
    bool kits = true;
};

class SessionFixture : public ::testing::Test {
protected:
    // Skips the test when a program is missing or the tool's ports are taken everywhere: the
    // caller's SetUp then returns at once (IsSkipped()).
    void set_up(const SessionSetup& setup);
    // Removes the folder unless the test failed, whose files tell what went wrong.
    void TearDown() override;

    std::string host_, folder_;
    std::unique_ptr<Display> user_display_, admin_display_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<Kit> user_kit_, admin_kit_;
};

} // namespace e2e
