// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_fixture.h"

#include <filesystem>

namespace e2e {

void SessionFixture::set_up(const SessionSetup& setup)
{
    for (const char* program : setup.programs)
        if (!on_path(program))
            GTEST_SKIP() << program << " is not installed";
    host_ = private_loopback_host();
    // GTEST_SKIP returns from this function before the folder, displays or services exist, so
    // TearDown finds folder_ empty and leaves the file system alone.
    if (host_.empty())
        GTEST_SKIP() << "ports 5555, 5500 and 5901 are taken on every loopback address";
    folder_ = harness::temporary_folder(setup.folder_stem);
    if (setup.user_display)
        user_display_ = std::make_unique<Display>(setup.user_display->width, setup.user_display->height, folder_);
    if (setup.admin_display)
        admin_display_ = std::make_unique<Display>(setup.admin_display->width, setup.admin_display->height, folder_);
    // The constructor returns only once broker and repeater both report that they listen, and
    // throws otherwise, so a test body never runs against services that are half started.
    if (setup.services)
        services_ = std::make_unique<Services>(host_, folder_);
    if (setup.kits) {
        user_kit_ = std::make_unique<Kit>("user", host_, folder_);
        admin_kit_ = std::make_unique<Kit>("admin", host_, folder_);
    }
}

void SessionFixture::TearDown()
{
    if (!HasFailure() && !folder_.empty())
        std::filesystem::remove_all(folder_);
}

} // namespace e2e
