// SPDX-License-Identifier: GPL-2.0-or-later
// Test entry for tests that run the real main window: under the offscreen platform, or on an
// X server of their own where a test reads what the X server shows.

#include "core/application.h"
#include "session/process_listing.h"
#include "support/ExtendedSSL.h"
#include "support/fixed_text.h"

#ifdef QUORVIN_WINDOWS_ON_XVFB
#include "private_xvfb.h"
#endif

#include <gtest/gtest.h>

#ifdef QUORVIN_FONTS_DEJAVU_ONLY
#include <QTemporaryDir>

#include <fstream>

// A desktop that offers only DejaVu, as a Debian install without other fonts does.
void offer_only_dejavu(const QTemporaryDir& folder)
{
    const std::string config = folder.path().toStdString() + "/fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                          << "<dir>/usr/share/fonts/truetype/dejavu</dir>\n<cachedir>" << folder.path().toStdString()
                          << "/cache</cachedir>\n</fontconfig>\n";
    qputenv("FONTCONFIG_FILE", QByteArray::fromStdString(config));
}
#endif

using namespace quorvin::core;
using namespace quorvin::session;
using namespace quorvin::support;

int main(int argc, char** argv)
{
#ifdef QUORVIN_WINDOWS_ON_XVFB
    const PrivateXvfb display;
    const DisplayVariable display_variable(display.name());
    qputenv("QT_QPA_PLATFORM", "xcb");
#else
    qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
#ifdef QUORVIN_FONTS_DEJAVU_ONLY
    const QTemporaryDir font_config;
    offer_only_dejavu(font_config);
#endif
    bind_pem_functions();
    // Session launches stop processes by their words: keep them to this test's own children.
    set_listing_scope(ListingScope::own_descendants);
    QuorvinApplication app(argc, argv, fixed_text::product_title);
    QuorvinApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
