// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/signals.h"

namespace quorvin::service {

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

} // namespace quorvin::service
