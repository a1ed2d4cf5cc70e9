#include "broker_server.h"

#include "broker_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int max_accepts_per_turn = 256;
constexpr int sweep_interval_ms = 250;
constexpr size_t read_chunk = 16 * 1024;

std::string system_error_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

int listening_socket(const std::string& host, std::uint16_t port, bool share_port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(port);
    if (const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error("cannot resolve listen address " + host + ": " + gai_strerror(rc));
    std::string last_error = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (share_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
            last_error = std::strerror(errno);
            close(fd);
            continue;
        }
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 511) == 0) {
            freeaddrinfo(found);
            return fd;
        }
        last_error = std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    throw std::runtime_error("cannot listen on " + host + ":" + port_text + ": " + last_error);
}

std::uint16_t bound_port(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

std::string peer_address(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) // one peer, one address, however it reached us
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    }
    return text;
}

void add_to_epoll(int epoll_fd, int fd, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
        throw std::runtime_error(system_error_text("epoll_ctl"));
}

} // namespace

BrokerServer::BrokerServer(BrokerConfig config, RsaPrivateKey key, quorvin::broker::Registry& registry,
                           ConnectionCounts& counts, bool share_port, std::uint16_t port)
    : core_(std::move(config), std::move(key), registry, counts)
{
    listen_fd_ = listening_socket(core_.config().listen_host, port != 0 ? port : core_.config().listen_port, share_port);
    port_ = bound_port(listen_fd_);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0)
        throw std::runtime_error(system_error_text("cannot set up the event loop"));
    add_to_epoll(epoll_fd_, listen_fd_, EPOLLIN);
    add_to_epoll(epoll_fd_, wake_fd_, EPOLLIN);
    registry_fd_ = registry.wake_fd();
    if (registry_fd_ >= 0)
        add_to_epoll(epoll_fd_, registry_fd_, EPOLLIN);
}

BrokerServer::~BrokerServer()
{
    for (auto& [id, client] : clients_)
        close(client.fd);
    for (int fd : {listen_fd_, epoll_fd_, wake_fd_})
        if (fd >= 0)
            close(fd);
}

void BrokerServer::stop()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
}

void BrokerServer::run()
{
    std::array<epoll_event, 256> events{};
    auto next_sweep = Clock::now();
    while (true) {
        const int ready = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), sweep_interval_ms);
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(system_error_text("epoll_wait"));
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_fd_)
                return;
            if (fd == listen_fd_) {
                accept_clients();
                continue;
            }
            if (fd == registry_fd_) {
                apply(core_.relays_arrived(Clock::now()));
                continue;
            }
            auto found = by_fd_.find(fd);
            if (found == by_fd_.end())
                continue;
            const ConnectionId id = found->second;
            if (events[i].events & EPOLLOUT)
                flush(clients_.at(id));
            if (clients_.count(id) && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                read_from(clients_.at(id));
        }
        if (Clock::now() >= next_sweep) {
            close_overdue();
            next_sweep = Clock::now() + std::chrono::milliseconds(sweep_interval_ms);
        }
    }
}

void BrokerServer::accept_clients()
{
    for (int n = 0; n < max_accepts_per_turn; ++n) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                log_line(LogLevel::warning, system_error_text("accept"));
            return;
        }
        const auto id = core_.open(peer_address(address), Clock::now());
        if (!id) {
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        try {
            add_to_epoll(epoll_fd_, fd, EPOLLIN);
        } catch (const std::exception& e) {
            log_line(LogLevel::warning, e.what());
            close(fd);
            core_.closed(*id, Clock::now());
            continue;
        }
        by_fd_[fd] = *id;
        clients_[*id] = Client{fd, *id, {}, false};
    }
}

void BrokerServer::read_from(Client& client)
{
    thread_local char buffer[read_chunk]; // one per worker thread
    const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) {
        close_client(client.id);
        return;
    }
    const ConnectionId id = client.id;
    try {
        apply(core_.received(id, std::string_view(buffer, static_cast<size_t>(got)), Clock::now()));
    } catch (const std::exception& e) {
        log_line(LogLevel::warning, std::string("dropping a connection after an error: ") + e.what());
        close_client(id);
    }
}

void BrokerServer::apply(const Effects& effects)
{
    for (const Outbound& line : effects.lines)
        queue(line.to, line.wire);
    for (ConnectionId id : effects.to_close)
        close_client(id);
}

void BrokerServer::queue(ConnectionId id, const std::string& wire)
{
    auto found = clients_.find(id);
    if (found == clients_.end())
        return;
    Client& client = found->second;
    client.output += wire;
    flush(client);
}

void BrokerServer::flush(Client& client)
{
    while (!client.output.empty()) {
        const ssize_t sent = send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            close_client(client.id);
            return;
        }
        client.output.erase(0, static_cast<size_t>(sent));
    }
    if (client.output.size() > core_.config().limits.max_output_bytes) {
        log_line(LogLevel::warning, "closing a connection that does not read its replies: max_output_bytes reached");
        close_client(client.id);
        return;
    }
    if (client.output.empty())
        std::string().swap(client.output);
    watch_output(client, !client.output.empty());
}

void BrokerServer::watch_output(Client& client, bool on)
{
    if (client.watching_output == on)
        return;
    epoll_event event{};
    event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    event.data.fd = client.fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, client.fd, &event);
    client.watching_output = on;
}

void BrokerServer::close_client(ConnectionId id)
{
    auto found = clients_.find(id);
    if (found == clients_.end())
        return;
    const int fd = found->second.fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    by_fd_.erase(fd);
    clients_.erase(found);
    core_.closed(id, Clock::now());
}

void BrokerServer::close_overdue()
{
    for (ConnectionId id : core_.overdue(Clock::now())) {
        if (log_enabled(LogLevel::debug))
            log_line(LogLevel::debug, "closing an idle connection");
        close_client(id);
    }
    apply(core_.relays_arrived(Clock::now()));
}
