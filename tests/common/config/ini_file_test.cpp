// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/ini_file.h"

#include <gtest/gtest.h>

namespace {

using namespace quorvin::config;

// Feeds short INI texts to IniFile::parse and checks what value() and text() find in them.
TEST(IniFileTest, SectionsCommentsCaseAndQuotes)
{
    const IniFile ini = IniFile::parse("  [Brand]  \n"
                                       "; title = commented\n"
                                       "title   =   \"Helpdesk Now\"  \n"
                                       "EXIT_CAPTION='Leave'\n"
                                       "lone = \"\n"
                                       "empty =\n"
                                       "\n"
                                       "[other]\n"
                                       "title = wrong section\r\n");
    EXPECT_EQ(ini.value("BRAND", "title"), "Helpdesk Now");
    EXPECT_EQ(ini.value("brand", "exit_caption"), "Leave");
    // A single quote character has no partner to strip, so it stays as the value.
    EXPECT_EQ(ini.value("brand", "lone"), "\"");
    // A key with nothing after the equals sign is present with an empty value, unlike a missing
    // key, for which value() tests false below.
    EXPECT_EQ(ini.value("brand", "empty"), "");
    // The \r of a Windows line ending is not part of the value.
    EXPECT_EQ(ini.value("other", "title"), "wrong section");
    EXPECT_FALSE(ini.value("brand", "missing"));
    EXPECT_FALSE(ini.value("nosection", "title"));
}

TEST(IniFileTest, EntriesOutsideASectionAreIgnored)
{
    const IniFile ini = IniFile::parse("title = x\n[s]\nk=v");
    EXPECT_FALSE(ini.value("", "title"));
    EXPECT_EQ(ini.text("s", "k"), "v");
}

} // namespace
