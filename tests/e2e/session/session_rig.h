// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The pieces of a whole support session on one machine, for the end-to-end tests and their
// benchmark: two Xvfb displays (or a headless Wayland session), the broker and the repeater on
// a loopback address of their own, copies of the two kits that point at them, and what a person
// sees and types.

#include "compositor.h"
#include "display.h"
#include "kit.h"
#include "private_network.h"
#include "process_harness.h"
#include "services.h"
#include "session_processes.h"
#include "shell_commands.h"
#include "typing.h"
#include "window_reading.h"

namespace e2e {

using harness::command_output;
using harness::on_path;
using harness::quoted;
using harness::run;

} // namespace e2e
