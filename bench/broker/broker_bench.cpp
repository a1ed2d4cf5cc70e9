// Registrations per second and memory per idle registered user of quorvin-broker: N simulated
// user sides each connect, send a session key and a connect request, read their number and stay.
//
//   broker_bench [--users N] [--concurrency C] [--broker PATH]

#include "broker_test_client.h"
#include "protocol/messages.h"
#include "support/ExtendedSSL.h"
#include "support/host_identity.h"

#include "service/open_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace quorvin::signalling;
using namespace quorvin::support;
using Clock = std::chrono::steady_clock;

struct Options {
    int users = 20000;
    int concurrency = 256;
    std::string broker = QUORVIN_BROKER_BINARY;
};

Options options_of(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--users")
            o.users = std::stoi(argv[i + 1]);
        else if (arg == "--concurrency")
            o.concurrency = std::stoi(argv[i + 1]);
        else if (arg == "--broker")
            o.broker = argv[i + 1];
        else
            throw std::runtime_error("unknown argument " + arg);
    }
    return o;
}

constexpr int spare_descriptors = 64;
constexpr std::uint32_t source_addresses = 32;

std::uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    close(fd);
    return ntohs(a.sin_port);
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// User plus system CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text(std::istreambuf_iterator<char>(stat), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}

bool accepts_connections(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

pid_t start_broker(const Options& o, const std::string& config, const std::string& log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execl(o.broker.c_str(), o.broker.c_str(), "--config", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

struct SimulatedUser {
    std::string session_key;
    std::string opening; // session key line and connect request, written at once
    std::string input;
    int fd = -1;
    bool done = false;
};

std::vector<SimulatedUser> prepared_users(int count, const ToolKeys& keys)
{
    TCustomRSA rsa;
    rsa.LoadKey(keys.public_key_pem, TCustomRSA::subject_public_key_info);
    std::vector<SimulatedUser> users(static_cast<size_t>(count));
    for (auto& u : users) {
        u.session_key = random_text(32);
        namespace protocol = quorvin::protocol;
        u.opening = tool_wire_line(protocol::message({protocol::message_name::session_key, rsa.Encrypt(u.session_key)}),
                                   keys.default_key, keys.cipher) +
                    tool_wire_line(protocol::message({protocol::message_name::user_connect, "1.11", "MAC", ""}),
                                   u.session_key, keys.cipher);
    }
    return users;
}

struct RunResult {
    int registered = 0;
    int failed = 0;
    double seconds = 0;
};

// Keeps `concurrency` users in their handshake at a time until all have their number.
RunResult register_all(std::vector<SimulatedUser>& users, std::uint16_t port, int concurrency, const ToolKeys& keys)
{
    const int ep = epoll_create1(0);
    const sockaddr_in target = loopback(port);
    const std::regex& reply_form = number_reply_form();
    RunResult result;
    size_t next = 0;
    int in_flight = 0;
    auto start_one = [&] {
        SimulatedUser& u = users[next];
        u.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (u.fd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        // Spread over loopback source addresses: with tens of thousands of connections from one
        // address the kernel's search for a free local port would dominate the measurement.
        const int on = 1;
        setsockopt(u.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in source = loopback(0);
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(next % source_addresses));
        bind(u.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
        connect(u.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = next;
        epoll_ctl(ep, EPOLL_CTL_ADD, u.fd, &ev);
        ++next;
        ++in_flight;
    };
    auto finish_one = [&](SimulatedUser& u, bool ok) {
        epoll_ctl(ep, EPOLL_CTL_DEL, u.fd, nullptr);
        u.done = true;
        --in_flight;
        ok ? ++result.registered : ++result.failed;
        std::string().swap(u.opening);
        std::string().swap(u.input);
    };
    const auto t0 = Clock::now();
    std::vector<epoll_event> events(512);
    while (result.registered + result.failed < static_cast<int>(users.size())) {
        while (in_flight < concurrency && next < users.size())
            start_one();
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 5000);
        if (n == 0)
            throw std::runtime_error("the broker stopped answering");
        for (int i = 0; i < n; ++i) {
            SimulatedUser& u = users[events[i].data.u64];
            if (u.done)
                continue;
            if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                finish_one(u, false);
                continue;
            }
            if (events[i].events & EPOLLOUT) {
                send(u.fd, u.opening.data(), u.opening.size(), MSG_NOSIGNAL);
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = events[i].data.u64;
                epoll_ctl(ep, EPOLL_CTL_MOD, u.fd, &ev);
                continue;
            }
            char buffer[4096];
            const ssize_t got = recv(u.fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                finish_one(u, false);
                continue;
            }
            u.input.append(buffer, static_cast<size_t>(got));
            const size_t newline = u.input.find('\n');
            if (newline == std::string::npos)
                continue;
            const std::string plain = crypt_text("D", u.input.substr(0, newline), u.session_key, keys.cipher);
            finish_one(u, std::regex_match(plain, reply_form));
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    close(ep);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        Options o = options_of(argc, argv);
        // Each side (bench and broker) holds one descriptor per user; the broker inherits the limit.
        const rlim_t file_limit = quorvin::service::raise_open_file_limit(o.users + spare_descriptors);
        if (static_cast<rlim_t>(o.users + spare_descriptors) > file_limit) {
            o.users = static_cast<int>(file_limit) - spare_descriptors;
            std::cout << "note: the open file limit is " << file_limit << " and cannot be raised here; running "
                      << o.users << " users\n";
        }
        signal(SIGPIPE, SIG_IGN);

        const ToolKeys keys{QUORVIN_TEST_CIPHER_KEY, CipherParams{QUORVIN_TEST_STEP_ORDER, QUORVIN_TEST_SHIFT},
                            file_text(QUORVIN_TEST_PUBLIC_KEY)};
        const auto dir = std::filesystem::temp_directory_path() / ("quorvin-broker-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const std::uint16_t port = free_port();
        const std::string config = (dir / "broker.ini").string();
        std::ofstream(config) << "[broker]\nlisten = 127.0.0.1:" << port
                              << "\nprivate_key_file = " << QUORVIN_TEST_PRIVATE_KEY
                              << "\ndefault_cipher_key = " << keys.default_key
                              << "\ncipher_step_order = " << keys.cipher.step_order
                              << "\ncipher_shift = " << keys.cipher.shift
                              << "\nrepeaters = 127.0.0.1\nminimum_version = 1.11\nlog_level = warning\n"
                              << "[limits]\nmax_connections = " << o.users + 100
                              << "\nmax_connections_per_address = " << o.users + 100 << "\n";

        std::cout << "preparing " << o.users << " user sides (session keys encrypted ahead of time)\n";
        auto users = prepared_users(o.users, keys);

        const pid_t broker = start_broker(o, config, (dir / "broker.log").string());
        struct StopBroker {
            pid_t pid;
            ~StopBroker()
            {
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        };
        StopBroker stop_on_error{broker};
        const auto wait_until = Clock::now() + std::chrono::seconds(10);
        while (!accepts_connections(port)) {
            if (Clock::now() > wait_until)
                throw std::runtime_error("the broker did not start; see " + (dir / "broker.log").string());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long rss_before = rss_kib(broker);

        const double cpu_before = cpu_seconds(broker);
        const double own_cpu_before = cpu_seconds(getpid());
        const RunResult run = register_all(users, port, o.concurrency, keys);
        const double broker_cpu = cpu_seconds(broker) - cpu_before;
        const double own_cpu = cpu_seconds(getpid()) - own_cpu_before;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long rss_after = rss_kib(broker);

        std::cout << "registered:            " << run.registered << " of " << o.users << " (" << run.failed
                  << " failed), concurrency " << o.concurrency << "\n"
                  << "registrations/second:  " << static_cast<long>(run.registered / run.seconds) << " wall clock, "
                  << static_cast<long>(run.registered / broker_cpu) << " per second of broker CPU  (target 5000)\n"
                  << "CPU during the run:    broker " << broker_cpu << " s, simulated users " << own_cpu << " s, wall "
                  << run.seconds << " s\n"
                  << "broker RSS idle start: " << rss_before / 1024.0 << " MiB\n"
                  << "broker RSS with users: " << rss_after / 1024.0 << " MiB  (target: 20000 users within 200 MB)\n"
                  << "RSS per idle user:     "
                  << (run.registered > 0 ? (rss_after - rss_before) * 1024.0 / run.registered : 0) << " bytes\n";

        for (auto& u : users)
            if (u.fd >= 0)
                close(u.fd);
        kill(broker, SIGTERM);
        int status = 0;
        waitpid(broker, &status, 0);
        stop_on_error.pid = -1;
        std::cout << "broker exit after SIGTERM: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n";
        std::filesystem::remove_all(dir);
        return run.failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "broker_bench: " << e.what() << "\n";
        return 1;
    }
}
