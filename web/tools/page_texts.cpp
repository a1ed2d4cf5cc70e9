// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the admin side's texts in each of its languages as JSON for the page, from the table the
// admin kit shows, so that the page and the kit never say different things.
#include "ui/widgets/localisation.h"

#include <iostream>
#include <string>

using namespace quorvin::ui;

namespace {

std::string json_text(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

} // namespace

int main()
{
    const std::pair<const char*, LocKey> keys[] = {
        {"connect", LocKey::loc_connect},
        {"admin_prompt", LocKey::loc_admin_prompt},
        {"admin_prompt_end", LocKey::loc_admin_prompt_end},
        {"exit", LocKey::loc_exit},
        {"bad_number", LocKey::loc_bad_number},
        {"nobody_answered", LocKey::loc_nobody_answered},
        {"ended_by_partner", LocKey::loc_ended_by_partner},
        {"view_only", LocKey::loc_view_only_admin},
    };
    const std::pair<const char*, NoticeKey> notices[] = {
        {"connecting", NoticeKey::connecting},
        {"unreachable", NoticeKey::unreachable},
        {"not_answering", NoticeKey::not_answering},
    };
    std::cout << "{";
    const char* separator = "";
    for (const char* lang : {"EN", "DE", "ES", "FR", "IT", "HU"}) {
        std::cout << separator << "\"" << lang << "\":{";
        separator = ",";
        const char* inner = "";
        for (const auto& [name, key] : keys) {
            std::cout << inner << "\"" << name << "\":" << json_text(loc_text(key, lang));
            inner = ",";
        }
        for (const auto& [name, key] : notices)
            std::cout << ",\"" << name << "\":" << json_text(notice_text(key, lang, "%1"));
        std::cout << "}";
    }
    std::cout << "}\n";
}
