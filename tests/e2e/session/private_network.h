// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A loopback address of the test's own where the tool's fixed ports are free.

#include <string>

namespace e2e {

// The ports the tool reaches the broker and the repeater on.
constexpr int tool_broker_port = 5555, tool_repeater_server_port = 5500, tool_repeater_viewer_port = 5901;

// The tool's fixed ports (broker 5555, repeater 5500 and 5901) on a loopback address picked
// from the process number. When another program holds them on every address, the process
// moves into a network namespace of its own where the system allows it. Empty when neither works.
std::string private_loopback_host();
// Brings up the loopback interface of a network namespace just entered.
bool loopback_up();

} // namespace e2e
