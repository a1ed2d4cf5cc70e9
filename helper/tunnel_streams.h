// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// One direction of a session between two connected sockets: the bytes as they are, or
// sealed into records and opened again. Each call blocks until its direction has ended.

#include "tunnel_cipher.h"

#include <functional>
#include <string_view>

namespace quorvin::tunnel {

// Until `from` ends. On Linux the bytes go through a pipe inside the kernel, never through this
// process; the POSIX-only build copies them through a buffer.
void relay_plain_stream(int from, int to);
// Plain bytes from `from` as records under `key` to `to`; once `from` has ended, the closing record, with
// `before_closing` run just before it is sent. What one read from `notices` gives (a descriptor that
// becomes readable, -1 for none) goes as a notice record in its place in the stream; its end stops
// the watch.
void seal_stream(int from, int to, const SymmetricKey& key, const std::function<void()>& before_closing,
                 int notices = -1);
// Records from `from`, their plain bytes to `to`, until the closing record; each notice record's word
// goes to `on_notice` instead. Throws CipherError for a record that fails (nothing of it is sent),
// std::runtime_error when `from` ends before the closing record.
using NoticeHandler = std::function<void(std::string_view word)>;
void open_stream(int from, int to, const SymmetricKey& key, const NoticeHandler& on_notice = {});

} // namespace quorvin::tunnel
