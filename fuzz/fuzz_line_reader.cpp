// SPDX-License-Identifier: GPL-2.0-or-later
// Bytes as they arrive from a socket, in pieces, into the bounded line reader.

#include "protocol/wire.h"

#include <cstdint>
#include <string>

using namespace quorvin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    LineReader reader(256);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t piece = 1 + data[at] % 37;
        const std::size_t n = piece < size - at ? piece : size - at;
        reader.append(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        while (auto line = reader.next_line()) {
            if (line->find('\n') != std::string::npos)
                __builtin_trap();
        }
        if (reader.overflowed())
            reader.clear();
    }
    return 0;
}
