// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// When a broker that lost Redis logs, refuses and tries again, and when a registry that Redis
// just greeted takes requests.

#include "registry.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace quorvin::broker {

// How often a broker whose workers lost Redis says so in its log, whatever the number of workers.
inline constexpr std::chrono::seconds outage_log_interval{60};
// A reconnection that took long (a Redis that does not answer at all) is tried again after this
// many times as long, at the least, so that trying does not hold up the worker's connections.
inline constexpr int slow_attempt_backoff = 4;

// At most one line a minute for the whole process, however many workers lose Redis.
class OutageLog {
public:
    explicit OutageLog(std::chrono::seconds interval = outage_log_interval) : interval_(interval) {}
    bool due(Clock::time_point now);

private:
    std::mutex mutex_;
    std::chrono::seconds interval_;
    std::optional<Clock::time_point> last_;
};

// Whether one worker's links to Redis are up, whether it takes requests, when to try again and
// what to log.
class RegistryHealth {
public:
    RegistryHealth(std::string where, std::chrono::milliseconds retry, OutageLog& log);

    bool up() const { return up_; }
    // Redis lost its data or is new: no number is handed out until then, so that every broker
    // can first register again the numbers its users hold.
    void settle_until(Clock::time_point t) { settled_at_ = t; }
    bool accepting(Clock::time_point now) const { return up_ && now >= settled_at_; }
    // The link failed; a line to log, if one is due. A reconnection that took long is tried again
    // less often (slow_attempt_backoff).
    std::optional<std::string> failed(Clock::time_point now, const std::string& reason,
                                      Clock::duration attempt_took = {});
    // A request refused while Redis is away; a line to log, if one is due.
    std::optional<std::string> refused(Clock::time_point now);
    // True when a reconnection should be tried now (and counts it as tried).
    bool retry_due(Clock::time_point now);
    std::string recovered(Clock::time_point now, std::size_t reregistered);
    void started() { up_ = true; }

private:
    std::string where_;
    std::chrono::milliseconds retry_;
    OutageLog& log_;
    bool up_ = false;
    Clock::time_point down_since_{};
    Clock::time_point next_retry_{};
    std::size_t refused_ = 0;
    Clock::time_point settled_at_{}; // no request is turned away for settling from then on
};

} // namespace quorvin::broker
