// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The Lua scripts that keep each rule of the shared registry atomic across brokers, each with the
// one call that builds exactly the KEYS and ARGV it reads and the reading of what it answers. A
// reply of another shape throws std::runtime_error (a Redis that is not ours, or a script changed
// by hand): the caller treats it like a lost link.

#include "redis_link.h"
#include "redis_registry_rules.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::broker {

// Misses (numbers asked for that nobody holds) are counted in a window of this length from the
// first one: the options' guesses "per minute" are per this window.
inline constexpr std::chrono::milliseconds guess_window = std::chrono::minutes(1);
// A worker's relay stream is trimmed to about this many entries as relays are added to it (read
// entries stay in a stream).
inline constexpr int relay_stream_length = 10000;

struct Script {
    std::string text;
    std::string sha1; // the name Redis keeps it under

    explicit Script(std::string body);
};

// One call of a script: its KEYS and ARGV, in the order the script reads them.
struct ScriptCall {
    const Script* script = nullptr;
    std::vector<std::string> keys;
    std::vector<std::string> args;

    // EVALSHA of the script; `as_text` sends the whole text (after Redis answered NOSCRIPT).
    RedisCommand command(bool as_text = false) const;
};

bool is_unknown_script(const RedisReply& reply);

// A worker's greeting, which also tells whether Redis lost its data since the worker last saw it.
struct Greeting {
    std::string generation;
    bool settling = false;
};
struct HelloCall {
    std::string candidate;       // the generation to set when Redis holds none
    std::string seen_generation; // the one this worker saw before, or empty
    std::chrono::milliseconds settle{};

    static const Script& script();
    ScriptCall words() const;
    static Greeting reply_of(const RedisReply& reply);
};

struct Assignment {
    enum class Result { assigned, taken, settling } result;
    long long since = 0;
};
struct AssignCall {
    std::string entry; // RegistryKeys::number of the number tried
    std::string holder;
    std::string address_tag;
    std::chrono::milliseconds lease{};
    std::chrono::milliseconds reserve{};

    static const Script& script();
    ScriptCall words() const;
    static Assignment reply_of(const RedisReply& reply);
};

// Its reply (whether the holder still held the number) changes nothing for the caller.
struct ReleaseCall {
    std::string entry;
    std::string holder;
    std::chrono::milliseconds reserve{};
    std::size_t max_reserved = 0;
    std::string relay; // taken for the holder, who went before it was handed over; or empty

    static const Script& script();
    ScriptCall words() const;
};

// Its reply (whether an entry went) changes nothing for the caller.
struct WithdrawCall {
    std::string entry;
    std::string holder;
    std::string address_tag;

    static const Script& script();
    ScriptCall words() const;
};

struct Announced {
    Announcement announcement;
    long long since = 0; // of the registration, when the number is held now
};
struct AnnounceCall {
    std::string entry;
    std::string address_guesses; // RegistryKeys::address_guesses of the caller's address
    std::string holder;
    std::string address_tag;
    bool may_adopt = false; // the caller holds no number
    int address_limit = 0;  // misses in one guess window
    std::chrono::milliseconds lease{};
    std::chrono::milliseconds reserve{};

    static const Script& script();
    ScriptCall words() const;
    static Announced reply_of(const RedisReply& reply, const HolderNames& names);
};

struct RelayCall {
    std::string entry;
    std::string address_guesses;
    std::string repeater;
    std::string holder_prefix; // of this worker's run: a holder here gets the relay at once
    int address_limit = 0;
    int service_limit = 0;

    static const Script& script();
    ScriptCall words() const;
    static RelayResult reply_of(const RedisReply& reply, const HolderNames& names);
};

// A repeater taken for its holder, nullopt when there was none (or another took it first).
struct TakeCall {
    std::string entry;
    std::string holder;

    static const Script& script();
    ScriptCall words() const;
    static std::optional<std::string> reply_of(const RedisReply& reply);
};

struct Kept {
    bool kept = false;
    std::string repeater; // a relay found waiting, now taken
};
// A broker refreshing a number it holds, or registering it again after Redis lost it.
struct KeepCall {
    std::string entry;
    std::string holder;
    std::string address_tag;
    long long since = 0; // Redis time of the registration, in ms
    std::chrono::milliseconds lease{};
    std::chrono::milliseconds reserve{};

    static const Script& script();
    ScriptCall words() const;
    static Kept reply_of(const RedisReply& reply);
};

// A broker's own reservation, registered again after Redis lost its data. Its reply (whether it
// was) changes nothing for the caller.
struct ReserveAgainCall {
    std::string entry;
    std::string address_tag;
    long long since = 0;
    std::chrono::milliseconds left{}; // of the reservation
    std::chrono::milliseconds reserve{};
    std::string relay; // that waits, or empty

    static const Script& script();
    ScriptCall words() const;
};

// The record keys of a read of the relay stream and the last entry id; nothing on a read that
// timed out.
struct StreamRead {
    std::string last_id;
    std::vector<std::string> record_keys;
};
StreamRead stream_read_of(const RedisReply& reply);

} // namespace quorvin::broker
