#pragma once
// Log lines on standard error: time, level, text.

#include "broker_config.h"

#include <string>
#include <string_view>

void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
void log_line(LogLevel level, std::string_view text);

// At most `limit` bytes of untrusted input, printable ASCII kept and every other byte as \xNN.
std::string sanitised_sample(std::string_view bytes, std::size_t limit = 40);
