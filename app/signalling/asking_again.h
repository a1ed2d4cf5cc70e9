// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The connect request asked again until the broker answers it, and what the window says
// meanwhile. Time comes in as `now`; the caller sends when due() says so and reports the send.

#include <chrono>

namespace quorvin::signalling {

enum class LinkStatus {
    quiet,         // answered, or the first request is still young: the window shows nothing
    connecting,    // the first request has been under way for a while
    unreachable,   // the link could not be opened on the last try
    not_answering, // the link opened, the request went out, no reply came in time
};

class AskingAgain {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    // A request that went out and got no reply in this time is sent again; each later wait
    // doubles, up to the longest. A broker that answers late is spared a flood of repeats.
    static constexpr Duration first_wait{10000};
    static constexpr Duration longest_wait{60000};
    // A link that cannot be opened costs the service nothing: it is tried again this often, so
    // a broker that comes back is found within seconds.
    static constexpr Duration reopen_wait{4000};
    // The normal path shows no status: a number usually comes well within this time.
    static constexpr Duration quiet_start{3000};

    // The first request is about to go out.
    void start(Clock::time_point now);
    // A request was sent (`reached`: the link was open) or could not be (the link did not open).
    void tried(Clock::time_point now, bool reached);
    // The broker answered the request: nothing more to ask.
    void answered() { waiting_ = false; }

    bool waiting() const { return waiting_; }
    // Time to ask again.
    bool due(Clock::time_point now) const;
    // A request that went out is still awaited: asking again means a fresh link.
    bool request_out() const { return waiting_ && last_reached_; }
    LinkStatus status(Clock::time_point now) const;
    // The wait after the request that was sent last.
    Duration current_wait() const { return wait_; }

private:
    bool waiting_ = false;
    bool tried_ = false; // a try has ended (sent or not)
    bool last_reached_ = false;
    Clock::time_point started_{}, last_try_{};
    Duration wait_{first_wait};
    int sends_ = 0; // requests that went out on an open link
};

} // namespace quorvin::signalling
