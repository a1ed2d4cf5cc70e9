// SPDX-License-Identifier: GPL-2.0-or-later
#include "registry.h"

#include "protocol/field_rules.h"

#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <stdexcept>

namespace quorvin::broker {

namespace {

// Drawn from the library a batch at a time for each thread: every call of it takes a lock of the
// whole process, which the workers of a busy broker would otherwise queue for once a registration.
std::uint64_t random_u64()
{
    constexpr std::size_t batch = 64;
    thread_local std::array<std::uint64_t, batch> drawn;
    thread_local std::size_t left = 0;
    if (left == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(drawn.data()), sizeof drawn) != 1)
            throw std::runtime_error("the random source failed");
        left = batch;
    }
    const std::uint64_t value = drawn[--left];
    drawn[left] = 0; // a value handed out is not kept
    return value;
}

} // namespace

std::optional<Number> number_of_text(const std::string& text)
{
    if (!quorvin::protocol::is_connection_number(text))
        return std::nullopt;
    return static_cast<Number>(std::stoul(text));
}

Number random_number()
{
    constexpr std::uint64_t span = highest_number - lowest_number + 1;
    constexpr std::uint64_t unbiased_limit = UINT64_MAX - UINT64_MAX % span;
    while (true) {
        const std::uint64_t r = random_u64();
        if (r < unbiased_limit)
            return static_cast<Number>(lowest_number + r % span);
    }
}

} // namespace quorvin::broker
