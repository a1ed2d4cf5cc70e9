#pragma once
// Connection numbers: held by a live connection, or reserved for a while after their user has gone,
// each with at most one repeater relay waiting for its user.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvin::broker {

using Clock = std::chrono::steady_clock;
using ConnectionId = std::uint64_t;
using Number = std::uint32_t;

inline constexpr Number lowest_number = 100000000;
inline constexpr Number highest_number = 999999998; // 999999999 is a repeater's marker

// The number of a nine-digit text, nullopt for anything else.
std::optional<Number> number_of_text(const std::string& text);

class NumberRegistry {
public:
    NumberRegistry(Clock::duration reserve_time, std::size_t max_reserved);

    // A fresh random number that no live or reserved entry holds, now held by `holder`.
    Number assign(ConnectionId holder, const std::string& address);
    // The holder has gone: the number stays reserved for the reserve time.
    void release(Number number, Clock::time_point now);
    void withdraw(Number number);
    // An unknown number announced by its user, now held by `holder`; false when it is known.
    bool adopt(Number number, ConnectionId holder, const std::string& address);

    enum class Claim { held_already, taken_over, refused, unknown };
    struct ClaimResult {
        Claim claim;
        std::optional<ConnectionId> previous_holder; // a live connection that lost the number
    };
    // A re-announcement: the number moves to `holder` only when `address` registered it.
    ClaimResult claim(Number number, ConnectionId holder, const std::string& address);

    bool known(Number number) const { return entries_.count(number) != 0; }
    std::optional<ConnectionId> holder(Number number) const;
    bool reserved_for(Number number, const std::string& address) const;

    void set_pending_relay(Number number, const std::string& repeater);
    std::optional<std::string> take_pending_relay(Number number);

    // Drops reservations older than the reserve time.
    void expire(Clock::time_point now);

    std::size_t live_count() const { return entries_.size() - reserved_count_; }
    std::size_t reserved_count() const { return reserved_count_; }

private:
    struct Entry {
        ConnectionId holder = 0; // 0: reserved
        std::string address;     // where the number was registered
        Clock::time_point reserved_at{};
        std::string pending_repeater;
    };
    struct Reservation {
        Number number;
        Clock::time_point at;
    };

    Number random_free_number() const;
    void drop_oldest_reservation();
    bool is_current(const Reservation& r) const;
    void erase_entry(std::unordered_map<Number, Entry>::iterator it);

    Clock::duration reserve_time_;
    std::size_t max_reserved_;
    std::unordered_map<Number, Entry> entries_;
    std::deque<Reservation> reservations_; // in order of reservation, entries may be stale
    std::size_t reserved_count_ = 0;
};

} // namespace quorvin::broker
