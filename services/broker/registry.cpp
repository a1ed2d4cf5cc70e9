#include "registry.h"

#include "protocol/field_rules.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace quorvin::broker {

namespace {

std::uint64_t random_u64()
{
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        throw std::runtime_error("the random source failed");
    return value;
}

} // namespace

std::optional<Number> number_of_text(const std::string& text)
{
    if (!quorvin::protocol::is_connection_number(text))
        return std::nullopt;
    return static_cast<Number>(std::stoul(text));
}

NumberRegistry::NumberRegistry(Clock::duration reserve_time, std::size_t max_reserved)
    : reserve_time_(reserve_time), max_reserved_(max_reserved)
{
}

Number NumberRegistry::random_free_number() const
{
    constexpr std::uint64_t span = highest_number - lowest_number + 1;
    constexpr std::uint64_t unbiased_limit = UINT64_MAX - UINT64_MAX % span;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::uint64_t r = random_u64();
        if (r >= unbiased_limit)
            continue;
        const Number candidate = static_cast<Number>(lowest_number + r % span);
        if (!known(candidate))
            return candidate;
    }
    throw std::runtime_error("no free connection number found");
}

Number NumberRegistry::assign(ConnectionId holder, const std::string& address)
{
    const Number number = random_free_number();
    entries_.emplace(number, Entry{holder, address, {}, {}});
    return number;
}

bool NumberRegistry::adopt(Number number, ConnectionId holder, const std::string& address)
{
    if (number < lowest_number || number > highest_number)
        return false;
    return entries_.emplace(number, Entry{holder, address, {}, {}}).second;
}

void NumberRegistry::release(Number number, Clock::time_point now)
{
    auto it = entries_.find(number);
    if (it == entries_.end() || it->second.holder == 0)
        return;
    it->second.holder = 0;
    it->second.reserved_at = now;
    reservations_.push_back({number, now});
    ++reserved_count_;
    while (reserved_count_ > max_reserved_)
        drop_oldest_reservation();
    if (reservations_.size() > 2 * reserved_count_ + 1024)
        std::erase_if(reservations_, [this](const Reservation& r) { return !is_current(r); });
}

void NumberRegistry::erase_entry(std::unordered_map<Number, Entry>::iterator it)
{
    if (it->second.holder == 0)
        --reserved_count_;
    entries_.erase(it);
}

void NumberRegistry::withdraw(Number number)
{
    auto it = entries_.find(number);
    if (it != entries_.end())
        erase_entry(it);
}

bool NumberRegistry::is_current(const Reservation& r) const
{
    auto it = entries_.find(r.number);
    return it != entries_.end() && it->second.holder == 0 && it->second.reserved_at == r.at;
}

void NumberRegistry::drop_oldest_reservation()
{
    while (!reservations_.empty()) {
        const Reservation r = reservations_.front();
        reservations_.pop_front();
        if (is_current(r)) {
            erase_entry(entries_.find(r.number));
            return;
        }
    }
}

NumberRegistry::ClaimResult NumberRegistry::claim(Number number, ConnectionId holder, const std::string& address)
{
    auto it = entries_.find(number);
    if (it == entries_.end())
        return {Claim::unknown, std::nullopt};
    Entry& entry = it->second;
    if (entry.holder == holder)
        return {Claim::held_already, std::nullopt};
    if (entry.address != address)
        return {Claim::refused, std::nullopt};
    std::optional<ConnectionId> previous;
    if (entry.holder == 0)
        --reserved_count_;
    else
        previous = entry.holder;
    entry.holder = holder;
    return {Claim::taken_over, previous};
}

std::optional<ConnectionId> NumberRegistry::holder(Number number) const
{
    auto it = entries_.find(number);
    if (it == entries_.end() || it->second.holder == 0)
        return std::nullopt;
    return it->second.holder;
}

bool NumberRegistry::reserved_for(Number number, const std::string& address) const
{
    auto it = entries_.find(number);
    return it != entries_.end() && it->second.holder == 0 && it->second.address == address;
}

void NumberRegistry::set_pending_relay(Number number, const std::string& repeater)
{
    auto it = entries_.find(number);
    if (it != entries_.end())
        it->second.pending_repeater = repeater;
}

std::optional<std::string> NumberRegistry::take_pending_relay(Number number)
{
    auto it = entries_.find(number);
    if (it == entries_.end() || it->second.pending_repeater.empty())
        return std::nullopt;
    std::string repeater;
    repeater.swap(it->second.pending_repeater);
    return repeater;
}

void NumberRegistry::expire(Clock::time_point now)
{
    while (!reservations_.empty() && reservations_.front().at + reserve_time_ <= now) {
        const Reservation r = reservations_.front();
        reservations_.pop_front();
        if (is_current(r))
            erase_entry(entries_.find(r.number));
    }
}

} // namespace quorvin::broker
