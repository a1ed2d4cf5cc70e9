// SPDX-License-Identifier: GPL-2.0-or-later
#include "repeater_server.h"

#include "net/address.h"
#include "net/event_loop.h"
#include "net/listen.h"
#include "net/socket_options.h"
#include "net/system_error.h"
#include "service/log.h"
#include "service/open_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvin::repeater {

namespace {

using namespace std::chrono_literals;

// Moves bytes between viewers and servers in one event loop, while core_ decides who is joined,
// refused or closed. Socket events and the timed sweep are reported to the core, and apply carries
// out the actions it returns, which may close links and so call the core again. Until a pair is
// joined, bytes are read into memory and handed to the core; afterwards splice moves them through
// a pipe per direction. A link can vanish inside many of these calls, so code that goes on
// afterwards keeps the connection id and looks the link up again.
constexpr std::size_t pipe_capacity = 65536;
// The most bytes one recv hands to the core; the buffer lives on the stack.
constexpr std::size_t read_chunk = 16384;
constexpr int listen_backlog = 1024;
// A minimum: accepting resumes in the first sweep after this time has passed.
constexpr auto accept_pause = 1s;

void log(const std::string& text) { service::log_line(service::LogLevel::info, text); }

// Reads errno, so it must follow the failed call directly. An interrupted call counts as one to
// try again at a later event.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// The closes that turn a party away, named by the limit or rule behind them; the other closes
// end a session.
const char* refusal_cause(CloseReason reason)
{
    // The constructor and count_close both go by this result: a reason named here gets a refusal
    // series and is counted in it, and nullptr means there is no such series.
    switch (reason) {
    case CloseReason::max_connections: return "max_connections";
    case CloseReason::max_connections_per_address: return "max_connections_per_address";
    case CloseReason::bad_id_block: return "bad_id_block";
    case CloseReason::max_unmatched_ids: return "max_unmatched_ids";
    case CloseReason::duplicate_id: return "duplicate_id";
    case CloseReason::waiting_buffer_full: return "waiting_buffer_full";
    case CloseReason::handshake_timeout: return "handshake_timeout";
    default: return nullptr;
    }
}

std::string side_label(Side side) { return std::string("side=\"") + side_name(side) + "\""; }

} // namespace

RepeaterServer::Series::Series(service::Metrics& m)
    : open_connections(m.gauge("quorvin_repeater_open_connections", "Connections open.")),
      pairs_joined(m.counter("quorvin_repeater_pairs_joined_total", "Viewers and servers joined by their number.")),
      guessing_limits(m.counter("quorvin_repeater_guessing_limits_total",
                                "ID blocks refused because their address reached max_unmatched_ids_per_minute.")),
      bytes_relayed(m.counter("quorvin_repeater_relayed_bytes_total", "Bytes relayed between joined parties.")),
      unpaired_timeouts(m.counter("quorvin_repeater_unpaired_timeouts_total",
                                  "Parties closed after unpaired_wait_seconds without their partner: mostly a "
                                  "number mistyped on the other side, or a side that never came.")),
      errors(m.counter("quorvin_repeater_errors_total",
                       "Connections dropped after an error, and pairs that could not be joined."))
{
    service::add_process_series(m, "quorvin_repeater");
    for (const Side side : {Side::viewer, Side::server}) {
        connections[index_of(side)] =
            m.counter("quorvin_repeater_connections_total", "Connections accepted, by port.", side_label(side));
        waiting[index_of(side)] =
            m.gauge("quorvin_repeater_waiting_parties", "Parties waiting for their partner.", side_label(side));
    }
    // Entries for reasons without a cause are not registered, so test refusal_cause before using
    // one.
    for (std::size_t i = 0; i < close_reasons; ++i)
        if (const char* cause = refusal_cause(static_cast<CloseReason>(i)))
            refusals[i] = m.counter("quorvin_repeater_refusals_total",
                                    "Connections turned away, by the limit or rule that refused them.",
                                    std::string("cause=\"") + cause + "\"");
}

RepeaterServer::RepeaterServer(const RepeaterConfig& config) : config_(config), core_(config)
{
    service::raise_open_file_limit();
    // send can suppress SIGPIPE per call with MSG_NOSIGNAL, but splice has no such flag, so the
    // signal has to be dealt with for the whole process.
    service::ignore_broken_pipes();
    // The handler only sets a flag; run tests it once the current round is finished.
    loop_.watch(stop_signals_.fd(), net::want_read, [this](net::Readiness) {
        if (stop_signals_.arrived())
            stopping_ = true;
    });
    const net::ListenOptions options{.backlog = listen_backlog, .non_blocking = true};
    for (const Side side : {Side::viewer, Side::server}) {
        const std::uint16_t port = side == Side::viewer ? config_.viewer_port : config_.server_port;
        listeners_[index_of(side)] = net::listen_tcp(config_.listen_address, port, options);
        for (const net::UniqueFd& listener : listeners_[index_of(side)])
            loop_.watch(listener.get(), net::want_read, [this, side](net::Readiness) { accept_all(side); });
    }
}

std::uint16_t RepeaterServer::viewer_port() const
{
    // Asks the socket, not the config, so a configured port 0 gives the number the system picked.
    return net::local_port(listeners_[index_of(Side::viewer)].front().get());
}

std::uint16_t RepeaterServer::server_port() const
{
    return net::local_port(listeners_[index_of(Side::server)].front().get());
}

// --- the loop ---------------------------------------------------------------------------------

void RepeaterServer::run()
{
    log("listening: viewers on " + config_.listen_address + ":" + std::to_string(viewer_port()) + ", servers on " +
        config_.listen_address + ":" + std::to_string(server_port()));
    auto next_sweep = Clock::now() + sweep_interval;
    while (!stopping_) {
        // Negative once a sweep is overdue, hence the clamp to 0 below: to epoll a timeout of -1
        // means waiting without end.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now());
        loop_.run_once(std::max(wait, std::chrono::milliseconds(0)));
        if (Clock::now() >= next_sweep) {
            sweep();
            next_sweep = Clock::now() + sweep_interval;
        }
        publish();
    }
    log("stopping: closing " + std::to_string(links_.size()) + " connections");
}

void RepeaterServer::dispatch(ConnectionId key, net::Readiness ready)
{
    // An id that is gone was closed earlier in this round of events.
    Link* link = find(key);
    if (!link)
        return;
    // An exception costs this connection and its peer, while the loop goes on for the others.
    try {
        if (ready.failed) {
            // A reset: nothing more can be read or written on this socket.
            drop(*link);
            return;
        }
        if (ready.readable)
            readable(*link);
        // readable may have dropped this link, so the old pointer cannot be used without a new
        // lookup.
        if (Link* still = find(key); still && ready.writable)
            writable(*still);
    } catch (const std::exception& error) {
        log(std::string("dropped a connection after an error: ") + error.what());
        series_.errors.add();
        if (Link* still = find(key))
            drop(*still);
    }
}

// Any listener of a side that is ready empties each of them in turn.
void RepeaterServer::accept_all(Side side)
{
    for (const net::UniqueFd& listener : listeners_[index_of(side)])
        accept_from(side, listener.get());
}

void RepeaterServer::accept_from(Side side, int listener)
{
    // Takes connections until accept yields none. Testing accepting_ here also skips the side's
    // remaining listeners after a pause.
    while (accepting_) {
        net::Accepted accepted = net::accept_connection(listener);
        if (!accepted.fd) {
            const int error = accepted.error;
            // When descriptors run out, the connection stays in the backlog and keeps the listener
            // ready, so without a pause the loop would spin on it.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                pause_accepting();
            return;
        }
        series_.connections[index_of(side)].add();
        // The core comes first because links_ is keyed by the id it hands out. Its opening actions
        // wait until the link is stored, or apply would not find it.
        PairingCore::Opening opening =
            core_.open(side, net::address_text(accepted.peer), net::port_of(accepted.peer), Clock::now());
        Link link;
        link.fd = std::move(accepted.fd);
        link.id = opening.id;
        link.events = net::want_read;
        net::set_no_delay(link.fd.get());
        try {
            // Captures the id, not the link, which is moved into links_ below and may be gone when
            // an event arrives.
            loop_.watch(link.fd.get(), link.events,
                        [this, id = link.id](net::Readiness ready) { dispatch(id, ready); });
        } catch (const std::exception& error) {
            log(std::string("dropped a connection after an error: ") + error.what());
            series_.errors.add();
            // The link is not in links_ yet, so drop does not fit here; the core is told directly
            // and the socket closes with the local link.
            core_.closed(opening.id);
            continue;
        }
        links_.emplace(opening.id, std::move(link));
        apply(opening.actions);
    }
}

void RepeaterServer::pause_accepting()
{
    log("out of descriptors; accepting paused for a second");
    accepting_ = false;
    accept_resume_ = Clock::now() + accept_pause;
    // Both sides stop, since they draw on the same descriptors. Open connections are still served.
    for (const Side side : {Side::viewer, Side::server})
        for (const net::UniqueFd& listener : listeners_[index_of(side)])
            loop_.change(listener.get(), net::want_nothing);
}

void RepeaterServer::sweep()
{
    const auto now = Clock::now();
    if (!accepting_ && now >= accept_resume_) {
        accepting_ = true;
        for (const Side side : {Side::viewer, Side::server})
            for (const net::UniqueFd& listener : listeners_[index_of(side)])
                loop_.change(listener.get(), net::want_read);
    }
    apply(core_.overdue(now));
}

// --- what the core decided --------------------------------------------------------------------

void RepeaterServer::apply(const Actions& actions)
{
    // Ids, not pointers, because a later action can erase a link that an earlier one queued.
    std::vector<ConnectionId> to_flush;
    for (const Action& action : actions) {
        if (!action.note.empty())
            log(action.note);
        // Notes and closes are recorded before the lookup, so they count even when the link is
        // already gone.
        if (action.kind == Action::Kind::close)
            count_close(action.reason);
        Link* link = find(action.connection);
        if (!link)
            continue;
        switch (action.kind) {
        case Action::Kind::send:
            link->owed += action.bytes;
            to_flush.push_back(link->id);
            break;
        case Action::Kind::wait: break;
        case Action::Kind::pair:
            // The action's connection is the viewer, its partner the server. Both ids are queued
            // before start_relay, which drops the viewer if a pipe cannot be opened and would
            // leave link dangling.
            if (Link* server = find(action.partner)) {
                series_.pairs_joined.add();
                to_flush.push_back(link->id);
                to_flush.push_back(server->id);
                start_relay(*link, *server);
            }
            break;
        // Here the connection is the side that ended and the partner the side still owed data.
        case Action::Kind::drain:
            if (Link* owed = find(action.partner))
                start_draining(*link, *owed);
            break;
        case Action::Kind::close: drop(*link); break;
        }
    }
    // Writing waits until the whole list is applied, so queued bytes and a new pairing are both in
    // place. An id listed twice does no harm: the second pass sends what is left, if anything.
    for (const ConnectionId id : to_flush)
        if (Link* link = find(id))
            writable(*link);
}

void RepeaterServer::start_relay(Link& viewer, Link& server)
{
    // A link's outgoing pipe holds what that link sent, on its way to the peer. Both pipes are
    // opened before the links are tied together, so on failure drop itself reaches just the
    // viewer, and the server's fate follows from the core's answer.
    try {
        for (Link* link : {&viewer, &server})
            link->outgoing.ends = net::open_pipe(O_NONBLOCK | O_CLOEXEC);
    } catch (const std::exception& error) {
        log(std::string("cannot pair: ") + error.what());
        series_.errors.add();
        drop(viewer);
        return;
    }
    // These raw pointers need links_ to keep its entries at fixed addresses while others come and
    // go.
    viewer.peer = &server;
    server.peer = &viewer;
    viewer.stage = server.stage = Stage::relaying;
}

void RepeaterServer::start_draining(Link& ended, Link& owed)
{
    ended.stage = owed.stage = Stage::draining;
    ended.reading_ended = true;
    // Nothing is left to deliver, so dropping owed closes both sides through peer.
    if (owed.owed.empty() && ended.outgoing.filled == 0) {
        drop(owed);
        return;
    }
    // Nothing more goes to the side that ended, so it needs no events, not even a hang-up.
    loop_.forget(ended.fd.get());
    ended.events = net::want_nothing;
    // Tries at once, without waiting for an event; if everything fits into the socket, both links
    // are closed here.
    writable(owed);
}

// --- reading ----------------------------------------------------------------------------------

void RepeaterServer::readable(Link& link)
{
    switch (link.stage) {
    case Stage::pairing: read_for_core(link); break;
    case Stage::relaying: splice_in(link); break;
    case Stage::draining: break;
    }
}

void RepeaterServer::read_for_core(Link& link)
{
    char data[read_chunk];
    // One read per event. A result of 0 means the other end closed, and a real error is reported
    // to the core in the same way.
    const ssize_t got = recv(link.fd.get(), data, sizeof data, 0);
    if (got < 0 && would_block())
        return;
    const auto now = Clock::now();
    if (got <= 0)
        apply(core_.ended(link.id, now));
    else
        apply(core_.received(link.id, std::string_view(data, static_cast<std::size_t>(got)), now));
}

void RepeaterServer::splice_in(Link& link)
{
    // Fills the pipe up to pipe_capacity: with 40000 bytes in it, the next splice asks for at most
    // 25536. Once it is full, the rest stays in the socket.
    while (link.outgoing.filled < pipe_capacity) {
        const ssize_t moved = splice(link.fd.get(), nullptr, link.outgoing.ends.write_end.get(), nullptr,
                                     pipe_capacity - link.outgoing.filled, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved > 0) {
            link.outgoing.filled += static_cast<std::size_t>(moved);
            series_.bytes_relayed.add(moved);
            continue;
        }
        if (moved < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // End of stream or a real error. Bytes already in the pipe stay there for start_draining
        // to deliver if the core answers with a drain.
        apply(core_.ended(link.id, Clock::now()));
        return;
    }
    // Passing the bytes on may drop both links, so only the saved id can be relied on afterwards.
    const ConnectionId id = link.id;
    writable(*link.peer);
    if (Link* still = find(id))
        update_events(*still);
}

// --- writing ----------------------------------------------------------------------------------

void RepeaterServer::writable(Link& link)
{
    // owed goes out before the pipe because its bytes were queued before relaying began; the other
    // order would mix up the stream. If a send takes 5 bytes of a 12-byte greeting, 7 stay at the
    // front for the next try.
    while (!link.owed.empty()) {
        const ssize_t sent = send(link.fd.get(), link.owed.data(), link.owed.size(), MSG_NOSIGNAL);
        if (sent < 0 && would_block())
            break;
        if (sent <= 0) {
            drop(link);
            return;
        }
        link.owed.erase(0, static_cast<std::size_t>(sent));
    }
    // Data for this link sits in the peer's pipe, since a pipe belongs to the side that filled it.
    if (link.owed.empty() && link.peer) {
        Pipe& incoming = link.peer->outgoing;
        while (incoming.filled > 0) {
            const ssize_t moved = splice(incoming.ends.read_end.get(), nullptr, link.fd.get(), nullptr, incoming.filled,
                                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (moved > 0) {
                incoming.filled -= static_cast<std::size_t>(moved);
                continue;
            }
            if (moved < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            drop(link);
            return;
        }
    }
    // Counts both stores. While draining, 0 means the kernel has taken the last byte, and dropping
    // this link takes the ended one with it.
    const std::size_t still_owed = link.owed.size() + (link.peer ? link.peer->outgoing.filled : 0);
    if (link.stage == Stage::draining && still_owed == 0) {
        drop(link);
        return;
    }
    // Emptying the pipe can give the peer room to read again, so the events of both links are
    // worked out anew.
    update_events(link);
    if (link.peer)
        update_events(*link.peer);
}

net::Interest RepeaterServer::wanted_events(const Link& link) const
{
    net::Interest events = net::want_nothing;
    switch (link.stage) {
    case Stage::pairing: events = net::want_read; break;
    case Stage::relaying:
        // A full pipe stops reading; data then piles up in the socket and TCP slows the sender
        // until the peer catches up.
        if (link.outgoing.filled < pipe_capacity)
            events = net::want_read;
        break;
    case Stage::draining:
        if (link.reading_ended)
            return 0;
        break;
    }
    // Asked for only while something waits to go out: an idle socket is usually writable and would
    // wake the loop again and again.
    if (!link.owed.empty() || (link.peer && link.peer->outgoing.filled > 0))
        events |= net::want_write;
    return events;
}

void RepeaterServer::update_events(Link& link)
{
    // start_draining took this descriptor out of the loop, and epoll refuses to modify one it does
    // not hold.
    if (link.reading_ended)
        return;
    const net::Interest events = wanted_events(link);
    // Spares a system call when nothing changed, so link.events must match what the loop was last
    // told.
    if (events != link.events) {
        link.events = events;
        loop_.change(link.fd.get(), events);
    }
}

// --- closing ----------------------------------------------------------------------------------

RepeaterServer::Link* RepeaterServer::find(ConnectionId id)
{
    const auto found = links_.find(id);
    return found == links_.end() ? nullptr : &found->second;
}

// A relayed connection never outlives its peer: closing one closes both, and the core hears of
// each (it has already forgotten those it asked to close).
void RepeaterServer::drop(Link& link)
{
    // Copied because erase destroys the link, and its id with it.
    const ConnectionId id = link.id;
    Link* peer = link.peer;
    // Cuts the way back, so dropping the peer below does not return to this link, which is erased
    // by then.
    if (peer)
        peer->peer = nullptr;
    // Must precede the erase, which closes the socket: its number could soon belong to a new
    // connection.
    loop_.forget(link.fd.get());
    links_.erase(id);
    // Called after the erase, so an action for this id finds no link. The result is applied last,
    // when the peer is gone too.
    const Actions after = core_.closed(id);
    if (peer)
        drop(*peer);
    apply(after);
}

// --- metrics ----------------------------------------------------------------------------------

void RepeaterServer::count_close(CloseReason reason)
{
    if (reason == CloseReason::unpaired_timeout)
        series_.unpaired_timeouts.add();
    // An unpaired timeout also leaves here: it has its own counter and no refusal cause.
    if (!refusal_cause(reason))
        return;
    series_.refusals[static_cast<std::size_t>(reason)].add();
    // This reason counts in two series, the refusals by cause and the guessing limit.
    if (reason == CloseReason::max_unmatched_ids)
        series_.guessing_limits.add();
}

void RepeaterServer::publish()
{
    // Taken from the core's own counts each round, so the gauges cannot drift as they might if
    // raised and lowered at every change.
    series_.open_connections.set(static_cast<std::int64_t>(core_.connection_count()));
    for (const Side side : {Side::viewer, Side::server})
        series_.waiting[index_of(side)].set(static_cast<std::int64_t>(core_.waiting_count(side)));
}

} // namespace quorvin::repeater
