// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The names of the registry that several brokers share through Redis: the keys (keyed hashes,
// never a number in the clear) and the holders. The scripts that keep each rule atomic are in
// redis_scripts, the outage policy in registry_health. Time in the scripts is Redis's own clock,
// the one clock that every broker sharing it agrees on.

#include "registry.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quorvin::broker {

struct RedisRegistryOptions {
    // A held number's entry lives this long unless its broker refreshes it: when a broker dies,
    // its numbers become reserved after this.
    std::chrono::milliseconds lease{60000};
    std::chrono::milliseconds reserve{1800 * 1000};
    std::size_t max_reserved = 100000;
    int address_guesses_per_minute = 10;
    int service_guesses_per_minute = 120;
    // After Redis lost its data no number is handed out for this long, so that every broker can
    // first register again the numbers its users hold.
    std::chrono::milliseconds settle{3000};
    std::chrono::milliseconds timeout{500};
    std::chrono::milliseconds retry{1000};
};

// Names in Redis. Numbers and addresses appear only as keyed hashes (HMAC-SHA-256 under the
// registry secret), so that reading Redis does not give away the numbers.
class RegistryKeys {
public:
    explicit RegistryKeys(std::string secret);

    std::string number(Number number) const; // the number's entry
    std::string address_tag(const std::string& address) const;
    std::string address_guesses(const std::string& address) const;
    static std::string service_guesses();
    static std::string reserved();   // reserved entries by the time they were reserved
    static std::string generation(); // set once per life of Redis's data
    static std::string settling();
    static std::string relay_stream_prefix();

private:
    std::string tag(char kind, const std::string& text) const;
    std::string secret_;
};

// Holders are "instance:worker:run:connection"; each run of a worker has its own relay stream.
class HolderNames {
public:
    HolderNames(const std::string& instance, std::size_t worker, const std::string& run);

    std::string of(ConnectionId connection) const { return prefix_ + std::to_string(connection); }
    // The connection of a holder of this worker's run, nullopt for any other holder.
    std::optional<ConnectionId> connection_in(const std::string& holder) const;
    const std::string& prefix() const { return prefix_; }
    std::string relay_stream() const;

private:
    std::string prefix_;
};

// Lower-case hex, as key tags and script names are written.
std::string hex_text(const unsigned char* bytes, std::size_t size);
// Milliseconds as Redis takes them in arguments.
std::string ms_text(std::chrono::milliseconds t);

} // namespace quorvin::broker
