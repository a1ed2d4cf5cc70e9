#pragma once
// The ID block both parties send first: exactly 250 bytes, "ID:" and the digits, padded
// with NUL bytes.

#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t id_block_size = 250;
inline constexpr std::string_view viewer_greeting = "RFB 000.000\n";

// The digits, or nothing when the block is not "ID:" + 1 or more digits + NUL padding.
std::optional<std::string> id_of_block(std::string_view block);
// The ID as logs show it: all but the last three digits masked.
std::string masked_id(const std::string& id);
