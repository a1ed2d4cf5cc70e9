// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The machine's hardware address and random tokens.

#include <string>

namespace quorvin::crypto {

// First hardware address in the network interface tool's output ("ifconfig",
// or "ip link" where ifconfig is absent); the empty text when none is found.
std::string host_mac_address();
// The first-match rule over a listing of either tool.
std::string mac_from_interface_listing(const std::string& output);

// `length` characters from a-z, A-Z, 1-9, 0, drawn from the system's secure random source.
// Throws std::runtime_error when the random source fails.
std::string random_text(int length);

} // namespace quorvin::crypto
