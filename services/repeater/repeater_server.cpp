#include "repeater_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace quorvin::repeater {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t pipe_capacity = 65536;
constexpr std::size_t read_chunk = 16384;
constexpr int max_events = 256;
constexpr auto accept_pause = 1s;

// Epoll keys of the descriptors that are not connections; connection ids never get this high.
constexpr std::uint64_t signal_key = ~std::uint64_t{0};
constexpr std::uint64_t listener_key(Side side) { return signal_key - 1 - (side == Side::viewer ? 0 : 1); }

[[noreturn]] void fail_errno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void log(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::cerr << stamp << " quorvin-repeater: " << text << '\n';
}

std::string numeric_host(const sockaddr_storage& address, std::uint16_t& port) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        port = ntohs(v6.sin6_port);
    }
    return host;
}

int listening_socket(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
        throw std::runtime_error("listen address " + host + ": " + gai_strerror(rc));
    const int fd = socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(list);
        fail_errno("socket");
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = bind(fd, list->ai_addr, list->ai_addrlen) == 0;
    freeaddrinfo(list);
    if (!bound || listen(fd, 1024) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        fail_errno("cannot listen on " + host + ":" + service);
    }
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::uint16_t port = 0;
    numeric_host(address, port);
    return port;
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void watch(int epoll_fd, int fd, std::uint64_t key, std::uint32_t events, int operation = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (epoll_ctl(epoll_fd, operation, fd, &event) != 0 && operation == EPOLL_CTL_ADD) fail_errno("epoll_ctl");
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

RepeaterServer::RepeaterServer(const RepeaterConfig& config) : config_(config), core_(config) {
    raise_descriptor_limit();
    signal(SIGPIPE, SIG_IGN);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) fail_errno("epoll_create1");
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    signal_fd_ = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) fail_errno("signalfd");
    watch(epoll_fd_, signal_fd_, signal_key, EPOLLIN);
    for (const Side side : {Side::viewer, Side::server}) {
        const std::uint16_t port = side == Side::viewer ? config_.viewer_port : config_.server_port;
        int& listener = listeners_[side == Side::viewer ? 0 : 1];
        listener = listening_socket(config_.listen_address, port);
        watch(epoll_fd_, listener, listener_key(side), EPOLLIN);
    }
}

RepeaterServer::~RepeaterServer() {
    for (auto& [id, link] : links_) release(*link);
    for (int fd : {listeners_[0], listeners_[1], signal_fd_, epoll_fd_})
        if (fd >= 0) close(fd);
}

std::uint16_t RepeaterServer::viewer_port() const { return bound_port(listeners_[0]); }
std::uint16_t RepeaterServer::server_port() const { return bound_port(listeners_[1]); }

// --- the loop ---------------------------------------------------------------------------------

void RepeaterServer::run() {
    log("listening: viewers on " + config_.listen_address + ":" + std::to_string(viewer_port()) + ", servers on " +
        config_.listen_address + ":" + std::to_string(server_port()));
    std::array<epoll_event, max_events> events{};
    auto next_sweep = Clock::now() + sweep_interval;
    while (!stopping_) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now());
        const int ready = epoll_wait(epoll_fd_, events.data(), max_events, std::max<int>(0, static_cast<int>(wait.count())));
        if (ready < 0 && errno != EINTR) fail_errno("epoll_wait");
        for (int i = 0; i < ready; ++i) dispatch(events[i].data.u64, events[i].events);
        if (Clock::now() >= next_sweep) {
            sweep();
            next_sweep = Clock::now() + sweep_interval;
        }
    }
    log("stopping: closing " + std::to_string(links_.size()) + " connections");
}

void RepeaterServer::dispatch(std::uint64_t key, std::uint32_t events) {
    if (key == signal_key) {
        signalfd_siginfo info{};
        while (read(signal_fd_, &info, sizeof info) == sizeof info) stopping_ = true;
        return;
    }
    for (const Side side : {Side::viewer, Side::server})
        if (key == listener_key(side)) {
            accept_all(side);
            return;
        }
    // An id that is gone was closed earlier in this round of events.
    Link* link = find(key);
    if (!link) return;
    try {
        if (events & (EPOLLHUP | EPOLLERR)) {
            // A reset: nothing more can be read or written on this socket.
            drop(*link);
            return;
        }
        if (events & EPOLLIN) readable(*link);
        if (Link* still = find(key); still && (events & EPOLLOUT)) writable(*still);
    } catch (const std::exception& error) {
        log(std::string("dropped a connection after an error: ") + error.what());
        if (Link* still = find(key)) drop(*still);
    }
}

void RepeaterServer::accept_all(Side side) {
    while (accepting_) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = accept4(listeners_[side == Side::viewer ? 0 : 1], reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting();
            return;
        }
        std::uint16_t remote_port = 0;
        const std::string host = numeric_host(address, remote_port);
        PairingCore::Opening opening = core_.open(side, host, host + ":" + std::to_string(remote_port), Clock::now());
        auto link = std::make_unique<Link>();
        link->fd = fd;
        link->id = opening.id;
        link->events = EPOLLIN;
        try {
            watch(epoll_fd_, fd, link->id, link->events);
        } catch (const std::exception& error) {
            log(std::string("dropped a connection after an error: ") + error.what());
            close(fd);
            core_.closed(opening.id);
            continue;
        }
        links_.emplace(opening.id, std::move(link));
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        apply(opening.actions);
    }
}

void RepeaterServer::pause_accepting() {
    log("out of descriptors; accepting paused for a second");
    accepting_ = false;
    accept_resume_ = Clock::now() + accept_pause;
    for (const Side side : {Side::viewer, Side::server})
        watch(epoll_fd_, listeners_[side == Side::viewer ? 0 : 1], listener_key(side), 0, EPOLL_CTL_MOD);
}

void RepeaterServer::sweep() {
    const auto now = Clock::now();
    if (!accepting_ && now >= accept_resume_) {
        accepting_ = true;
        for (const Side side : {Side::viewer, Side::server})
            watch(epoll_fd_, listeners_[side == Side::viewer ? 0 : 1], listener_key(side), EPOLLIN, EPOLL_CTL_MOD);
    }
    apply(core_.overdue(now));
}

// --- what the core decided --------------------------------------------------------------------

void RepeaterServer::apply(const Actions& actions) {
    std::vector<ConnectionId> to_flush;
    for (const Action& action : actions) {
        if (!action.note.empty()) log(action.note);
        Link* link = find(action.connection);
        if (!link) continue;
        switch (action.kind) {
            case Action::Kind::send:
                link->owed += action.bytes;
                to_flush.push_back(link->id);
                break;
            case Action::Kind::wait: break;
            case Action::Kind::pair:
                if (Link* server = find(action.partner)) {
                    to_flush.push_back(link->id);
                    to_flush.push_back(server->id);
                    start_relay(*link, *server);
                }
                break;
            case Action::Kind::drain:
                if (Link* owed = find(action.partner)) start_draining(*link, *owed);
                break;
            case Action::Kind::close: drop(*link); break;
        }
    }
    for (const ConnectionId id : to_flush)
        if (Link* link = find(id)) writable(*link);
}

void RepeaterServer::start_relay(Link& viewer, Link& server) {
    for (Link* link : {&viewer, &server}) {
        int ends[2];
        if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
            log(std::string("cannot pair: pipe2: ") + std::strerror(errno));
            drop(viewer);
            return;
        }
        link->outgoing = {ends[0], ends[1], 0};
    }
    viewer.peer = &server;
    server.peer = &viewer;
    viewer.stage = server.stage = Stage::relaying;
}

void RepeaterServer::start_draining(Link& ended, Link& owed) {
    ended.stage = owed.stage = Stage::draining;
    ended.reading_ended = true;
    if (owed.owed.empty() && ended.outgoing.filled == 0) {
        drop(owed);
        return;
    }
    // Nothing more goes to the side that ended, so it needs no events, not even a hang-up.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, ended.fd, nullptr);
    ended.events = 0;
    writable(owed);
}

// --- reading ----------------------------------------------------------------------------------

void RepeaterServer::readable(Link& link) {
    switch (link.stage) {
        case Stage::pairing: read_for_core(link); break;
        case Stage::relaying: splice_in(link); break;
        case Stage::draining: break;
    }
}

void RepeaterServer::read_for_core(Link& link) {
    char data[read_chunk];
    const ssize_t got = recv(link.fd, data, sizeof data, 0);
    if (got < 0 && would_block()) return;
    const auto now = Clock::now();
    if (got <= 0)
        apply(core_.ended(link.id, now));
    else
        apply(core_.received(link.id, std::string_view(data, static_cast<std::size_t>(got)), now));
}

void RepeaterServer::splice_in(Link& link) {
    while (link.outgoing.filled < pipe_capacity) {
        const ssize_t moved = splice(link.fd, nullptr, link.outgoing.write_end, nullptr,
                                     pipe_capacity - link.outgoing.filled, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved > 0) {
            link.outgoing.filled += static_cast<std::size_t>(moved);
            continue;
        }
        if (moved < 0 && (errno == EAGAIN || errno == EINTR)) break;
        apply(core_.ended(link.id, Clock::now()));
        return;
    }
    const ConnectionId id = link.id;
    writable(*link.peer);
    if (Link* still = find(id)) update_events(*still);
}

// --- writing ----------------------------------------------------------------------------------

void RepeaterServer::writable(Link& link) {
    while (!link.owed.empty()) {
        const ssize_t sent = send(link.fd, link.owed.data(), link.owed.size(), MSG_NOSIGNAL);
        if (sent < 0 && would_block()) break;
        if (sent <= 0) {
            drop(link);
            return;
        }
        link.owed.erase(0, static_cast<std::size_t>(sent));
    }
    if (link.owed.empty() && link.peer) {
        Pipe& incoming = link.peer->outgoing;
        while (incoming.filled > 0) {
            const ssize_t moved =
                splice(incoming.read_end, nullptr, link.fd, nullptr, incoming.filled, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (moved > 0) {
                incoming.filled -= static_cast<std::size_t>(moved);
                continue;
            }
            if (moved < 0 && (errno == EAGAIN || errno == EINTR)) break;
            drop(link);
            return;
        }
    }
    const std::size_t still_owed = link.owed.size() + (link.peer ? link.peer->outgoing.filled : 0);
    if (link.stage == Stage::draining && still_owed == 0) {
        drop(link);
        return;
    }
    update_events(link);
    if (link.peer) update_events(*link.peer);
}

std::uint32_t RepeaterServer::wanted_events(const Link& link) const {
    std::uint32_t events = 0;
    switch (link.stage) {
        case Stage::pairing: events = EPOLLIN; break;
        case Stage::relaying:
            if (link.outgoing.filled < pipe_capacity) events = EPOLLIN;
            break;
        case Stage::draining:
            if (link.reading_ended) return 0;
            break;
    }
    if (!link.owed.empty() || (link.peer && link.peer->outgoing.filled > 0)) events |= EPOLLOUT;
    return events;
}

void RepeaterServer::update_events(Link& link) {
    if (link.reading_ended) return;
    const std::uint32_t events = wanted_events(link);
    if (events != link.events) {
        link.events = events;
        watch(epoll_fd_, link.fd, link.id, events, EPOLL_CTL_MOD);
    }
}

// --- closing ----------------------------------------------------------------------------------

RepeaterServer::Link* RepeaterServer::find(ConnectionId id) {
    const auto found = links_.find(id);
    return found == links_.end() ? nullptr : found->second.get();
}

// A relayed connection never outlives its peer: closing one closes both, and the core hears of
// each (it has already forgotten those it asked to close).
void RepeaterServer::drop(Link& link) {
    const ConnectionId id = link.id;
    Link* peer = link.peer;
    if (peer) peer->peer = nullptr;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, link.fd, nullptr);
    release(link);
    links_.erase(id);
    const Actions after = core_.closed(id);
    if (peer) drop(*peer);
    apply(after);
}

void RepeaterServer::release(Link& link) {
    if (link.outgoing.read_end >= 0) close(link.outgoing.read_end);
    if (link.outgoing.write_end >= 0) close(link.outgoing.write_end);
    close(link.fd);
}

}  // namespace quorvin::repeater
