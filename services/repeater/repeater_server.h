// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The ID-pairing repeater's sockets: one event loop over non-blocking sockets around
// PairingCore. Until the core pairs two connections their bytes go to it; from then on they
// move through a pipe per direction with splice(2), so the relay does not copy through user
// space.

#include "net/event_loop.h"
#include "net/listen.h"
#include "net/unique_fd.h"
#include "pairing_core.h"
#include "repeater_config.h"
#include "service/metrics.h"
#include "service/signals.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvin::repeater {

class RepeaterServer {
public:
    // Listens at once; throws std::runtime_error when an address cannot be bound.
    explicit RepeaterServer(const RepeaterConfig& config);
    RepeaterServer(const RepeaterServer&) = delete;
    RepeaterServer& operator=(const RepeaterServer&) = delete;

    std::uint16_t viewer_port() const;
    std::uint16_t server_port() const;
    // Serves until SIGTERM or SIGINT arrives (they are blocked and read through a signalfd).
    void run();
    const service::Metrics& metrics() const { return metrics_; }

private:
    struct Pipe {
        net::PipeEnds ends;
        std::size_t filled = 0;
    };

    enum class Stage { pairing, relaying, draining };

    struct Link {
        net::UniqueFd fd;
        ConnectionId id = 0;
        Stage stage = Stage::pairing;
        std::string owed; // bytes this connection must get before anything spliced to it
        Pipe outgoing;    // bytes from this connection on their way to the peer
        Link* peer = nullptr;
        bool reading_ended = false;
        net::Interest events = net::want_nothing;
    };

    void dispatch(ConnectionId key, net::Readiness ready);
    void accept_all(Side side);
    void accept_from(Side side, int listener);
    void pause_accepting();
    void sweep();

    void apply(const Actions& actions);
    void start_relay(Link& viewer, Link& server);
    void start_draining(Link& ended, Link& owed);

    void readable(Link& link);
    void read_for_core(Link& link);
    void splice_in(Link& link);
    void writable(Link& link);
    void update_events(Link& link);
    net::Interest wanted_events(const Link& link) const;

    Link* find(ConnectionId id);
    void drop(Link& link);
    void count_close(CloseReason reason);
    void publish();

    static constexpr std::size_t close_reasons = static_cast<std::size_t>(CloseReason::linger_over) + 1;
    // The series of the metrics; publish() sets the gauges from the core after each turn.
    struct Series {
        explicit Series(service::Metrics& metrics);
        std::array<service::Metrics::Value, 2> connections, waiting; // by Side
        std::array<service::Metrics::Value, close_reasons> refusals; // only the reasons that refuse
        service::Metrics::Value open_connections, pairs_joined, guessing_limits, bytes_relayed, unpaired_timeouts,
            errors;
    };

    RepeaterConfig config_;
    PairingCore core_;
    service::Metrics metrics_;
    Series series_{metrics_};
    service::StopSignals stop_signals_;
    net::EventLoop loop_;
    std::array<net::Listeners, 2> listeners_; // by Side, one a listening address
    bool accepting_ = true;
    Clock::time_point accept_resume_;
    bool stopping_ = false;
    // Nodes keep their place, so a peer may point at one.
    std::unordered_map<ConnectionId, Link> links_;
};

} // namespace quorvin::repeater
