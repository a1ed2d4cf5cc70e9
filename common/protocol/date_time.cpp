// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/date_time.h"


#include "protocol/field_text.h"

#include <clocale>
#include <cstdio>

namespace quorvin::protocol {


namespace {

std::tm local_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

} // namespace

void set_text_formats()
{
    // Our texts are formatted by hand below; keep the C library's numeric
    // formatting from following the user's region as well.
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_TIME, "C");
}

std::string date_text(const std::tm& t)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d.%02d.%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return std::string(buffer).substr(0, 10);
}

std::string time_text(const std::tm& t)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%2d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return zero_pad(trim_spaces(std::string(buffer).substr(0, 8)), 8);
}

std::string date_time_text(const std::tm& t) { return date_text(t) + " " + time_text(t); }

std::string date_text()
{
    set_text_formats();
    return date_text(local_now());
}

std::string time_text() { return time_text(local_now()); }

std::string date_time_text() { return date_time_text(local_now()); }

} // namespace quorvin::protocol
