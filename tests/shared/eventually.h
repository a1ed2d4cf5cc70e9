// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The one wait of the tests: for something to happen, with a generous deadline, never a fixed sleep.

#include <chrono>
#include <functional>

namespace harness {

// Asks `condition` every `poll` until it holds or `timeout` has passed; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

} // namespace harness
