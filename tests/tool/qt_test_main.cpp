// Test entry for tests that run the real main window under the offscreen platform.

#include "core/application.h"
#include "session/process_control.h"
#include "support/ExtendedSSL.h"
#include "ui/widgets/localisation.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    bind_pem_functions();
    // Session launches stop processes by their words: keep them to this test's own children.
    set_listing_scope(ListingScope::own_descendants);
    QuorvinApplication app(argc, argv, fixed_text::product_title);
    QuorvinApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
