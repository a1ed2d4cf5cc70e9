// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Fixed, locale-independent date and time texts in local time.

#include <ctime>
#include <string>

namespace quorvin::protocol {

void set_text_formats();
std::string date_text();      // "YYYY.MM.DD"
std::string time_text();      // "HH:NN:SS"
std::string date_time_text(); // "YYYY.MM.DD HH:NN:SS"

std::string date_text(const std::tm& t);
std::string time_text(const std::tm& t);
std::string date_time_text(const std::tm& t);

} // namespace quorvin::protocol
