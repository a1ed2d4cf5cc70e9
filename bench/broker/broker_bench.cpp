// SPDX-License-Identifier: GPL-2.0-or-later
// Registrations per second and memory per idle registered user of quorvin-broker: N simulated
// user sides each connect, send a session key and a connect request, read their number and stay.
// The brokers run with `workers` event loops each; with the Redis registry the bench starts a
// redis-server of its own on loopback and `instances` brokers sharing it, the users spread over them.
//
//   broker_bench [--users N] [--concurrency C] [--workers W] [--registry memory|redis]
//                [--instances K] [--client-threads T] [--client-processes P] [--relays R]
//                [--broker PATH]
//   broker_bench --worker-sweep [--runs N] [the options above but --workers]
//
// The sweep runs the bench at 1, 2, 4 and 8 workers, N times (3 unless told), and prints
// registrations per second of broker CPU beside the wall-clock rate: on a shared host the wall
// clock counts the time the host takes from the guest as well, the CPU figure only what the
// broker spends. It prints the medians, the runs' spread and how busy the machine was.
//
// With P client processes each holds its share of the users within its own open-file limit, so
// that more users than one process may hold stay registered at once (relay latency is then not
// measured).

#include "broker_fixture.h"
#include "figures.h"
#include "broker_test_client.h"
#include "loopback.h"
#include "redis_server.h"
#include "protocol/messages.h"
#include "support/ExtendedSSL.h"
#include "crypto/host_identity.h"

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

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace quorvin::protocol;
using namespace quorvin::support;
using quorvin::crypto::random_text;
using Clock = std::chrono::steady_clock;

// Measures brokers from outside: they are forked as separate programs, filled with simulated
// users, and their CPU time and resident memory are sampled before and after. Users register from
// threads of this process or from forked client processes; both ways end in register_slice, an
// epoll loop per thread. Relays are timed afterwards, because relay_latency needs the open sockets
// and numbers that registration leaves in the users. The sweep instead reruns this program and
// reads the rates from its printed report, so that report's wording is also an input format.
struct Options {
    int users = 20000;
    int concurrency = 256;
    int workers = 1;
    std::string registry = "memory";
    int instances = 1;
    int client_threads = 4;
    int relays = 1000;
    int client_processes = 1;
    std::string broker = QUORVIN_BROKER_BINARY;
};

// Arguments are read as name and value pairs. When a name is repeated the last value wins, which
// sweep_point relies on when it appends its own --workers. An unknown name or a value that is not
// a number throws.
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
        else if (arg == "--workers")
            o.workers = std::stoi(argv[i + 1]);
        else if (arg == "--registry")
            o.registry = argv[i + 1];
        else if (arg == "--instances")
            o.instances = std::stoi(argv[i + 1]);
        else if (arg == "--client-threads")
            o.client_threads = std::stoi(argv[i + 1]);
        else if (arg == "--relays")
            o.relays = std::stoi(argv[i + 1]);
        else if (arg == "--client-processes")
            o.client_processes = std::stoi(argv[i + 1]);
        else
            throw std::runtime_error("unknown argument " + arg);
    }
    return o;
}

// Descriptors allowed for beyond one per user, such as epoll instances, pipes and the standard
// streams.
constexpr int spare_descriptors = 64;
constexpr std::uint32_t source_addresses = 32;

// User plus system CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text(std::istreambuf_iterator<char>(stat), {});
    // The process name stands in parentheses and may itself hold blanks or parentheses, so fields
    // are counted from the last one. The offset of 2 skips it and the blank, which leaves the
    // state field first.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // Eleven fields, from the state on, come before the user and system times.
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    // Both times are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks give
    // 3.0 seconds.
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Makes a real connection and drops it at once, so a true result means that the listener is up,
// not just that the process exists.
bool accepts_connections(std::uint16_t port)
{
    const int fd = harness::connect_loopback(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// Returns as soon as the fork is done; whether the broker really came up is found out by
// wait_until_serving. Both output streams go to the log, which is emptied first.
pid_t start_broker(const Options& o, const std::string& config, const std::string& log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execl(o.broker.c_str(), o.broker.c_str(), "--config", config.c_str(), static_cast<char*>(nullptr));
        // Reached only if the exec failed. _exit skips the destructors and stream flushing that
        // belong to the parent, whose buffered output would otherwise appear twice.
        _exit(127);
    }
    return pid;
}

// Lives from preparation to the end of the relay measurement. The two text buffers are needed only
// until the reply is in, while fd, port and number are used again by relay_latency. done marks a
// user already counted as registered or failed.
struct SimulatedUser {
    std::string session_key;
    std::string opening; // session key line and connect request, written at once
    std::string input;
    int fd = -1;
    std::uint16_t port = 0; // of the broker it registered with
    std::string number;
    bool done = false;
};

// The RSA work is done here, before any clock starts, so that it does not count as time the broker
// took.
std::vector<SimulatedUser> prepared_users(int count, const ToolKeys& keys)
{
    TCustomRSA rsa;
    rsa.LoadKey(keys.public_key_pem, TCustomRSA::subject_public_key_info);
    std::vector<SimulatedUser> users(static_cast<size_t>(count));
    for (auto& u : users) {
        u.session_key = random_text(32);
        namespace protocol = quorvin::protocol;
        // The first line is under the default key, as the broker does not know the session key
        // yet; the second is already under the session key that the first one carries.
        u.opening = tool_wire_line(protocol::message({protocol::message_name::session_key, rsa.Encrypt(u.session_key)}),
                                   keys.default_key, keys.cipher) +
                    tool_wire_line(protocol::message({protocol::message_name::user_connect, "1.11", "MAC", ""}),
                                   u.session_key, keys.cipher);
    }
    return users;
}

// registered and failed together count the users dealt with, which is how register_slice knows
// when it has finished.
struct RunResult {
    int registered = 0;
    int failed = 0;
    double seconds = 0;
};

// Keeps `concurrency` users in their handshake at a time until all have their number.
RunResult register_slice(SimulatedUser* users_begin, std::size_t count, const std::vector<std::uint16_t>& ports,
                         int concurrency, const ToolKeys& keys)
{
    std::span<SimulatedUser> users(users_begin, count);
    const int ep = epoll_create1(0);
    const std::regex& reply_form = number_reply_form();
    RunResult result;
    size_t next = 0;
    int in_flight = 0;
    // Begins a connection without waiting for it; EPOLLOUT later tells that it is made. A
    // connection that cannot even be started counts as failed at once and never enters in_flight,
    // so finish_one must not be called for it.
    auto start_one = [&] {
        const size_t index = next++;
        SimulatedUser& u = users[index];
        // Users take the brokers in turn: with three ports, users 0, 1, 2 and 3 go to ports 0, 1,
        // 2 and 0. The index counts within this slice.
        u.port = ports[index % ports.size()];
        // Spread over loopback source addresses: with tens of thousands of connections from one
        // address the kernel's search for a free local port would dominate the measurement.
        const std::string source = "127.0.0." + std::to_string(2 + index % source_addresses);
        u.fd = harness::connect_from(source, u.port, {.started_only = true, .shared_source_ports = true});
        if (u.fd < 0) {
            u.done = true;
            ++result.failed;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        // Events carry the index into the slice rather than the descriptor, so the user is found
        // without a lookup table.
        ev.data.u64 = index;
        epoll_ctl(ep, EPOLL_CTL_ADD, u.fd, &ev);
        ++in_flight;
    };
    // Takes the user out of the epoll set but leaves a registered link open, since idle registered
    // users are what the memory figure is about.
    auto finish_one = [&](SimulatedUser& u, bool ok) {
        epoll_ctl(ep, EPOLL_CTL_DEL, u.fd, nullptr);
        u.done = true;
        --in_flight;
        ok ? ++result.registered : ++result.failed;
        // Swapping with an empty string gives the heap memory back, which clear() need not do;
        // with many thousands of users held this adds up.
        std::string().swap(u.opening);
        std::string().swap(u.input);
    };
    const auto t0 = Clock::now();
    std::vector<epoll_event> events(512);
    while (result.registered + result.failed < static_cast<int>(users.size())) {
        // Tops the handshakes up to the limit before each wait, so a place freed by a finished
        // user is filled on the next turn.
        while (in_flight < concurrency && next < users.size())
            start_one();
        // The five seconds are for the whole slice, not for one user: as long as any socket has an
        // event the run goes on.
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 5000);
        if (n == 0)
            throw std::runtime_error("the broker stopped answering");
        for (int i = 0; i < n; ++i) {
            SimulatedUser& u = users[events[i].data.u64];
            if (u.done)
                continue;
            // Tested before EPOLLOUT, because a refused connection is reported as writable too and
            // would otherwise be taken for an established one.
            if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                finish_one(u, false);
                continue;
            }
            // The connection is made. Interest then changes to EPOLLIN, as a level-triggered
            // EPOLLOUT on an idle socket would wake the loop without end.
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
            // The reply may come in pieces, so input collects them until a newline is there. Only
            // the first line is used.
            const size_t newline = u.input.find('\n');
            if (newline == std::string::npos)
                continue;
            // The number is what follows the last semicolon, so "a;b;123" gives "123". Without a
            // semicolon rfind returns npos, adding 1 wraps to 0 and the whole text is taken.
            // Whether the user counts as registered is decided by the pattern for the full reply.
            const std::string plain = crypt_text("D", u.input.substr(0, newline), u.session_key, keys.cipher);
            u.number = plain.substr(plain.rfind(';') + 1);
            finish_one(u, std::regex_match(plain, reply_form));
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    close(ep);
    return result;
}

// The users in `threads` slices, each served by a thread of its own, so that the simulated user
// sides are not what limits a broker with many workers.
RunResult register_all(std::vector<SimulatedUser>& users, const std::vector<std::uint16_t>& ports, int concurrency,
                       int threads, const ToolKeys& keys)
{
    std::vector<RunResult> results(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    // Rounded up so that no user is left over. Five users on four threads make slices of 2, 2, 1
    // and 0; the clamps on begin and count keep the last ones inside the vector.
    const size_t slice = (users.size() + static_cast<size_t>(threads) - 1) / static_cast<size_t>(threads);
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t) {
        const size_t begin = std::min(users.size(), static_cast<size_t>(t) * slice);
        const size_t count = std::min(users.size() - begin, slice);
        running.emplace_back([&, t, begin, count] {
            // Each thread writes only its own element of a vector sized beforehand and touches
            // only its own users, so no lock is needed. The concurrency is divided as well: 256
            // over 4 threads is 64 each, and never less than 1.
            results[static_cast<size_t>(t)] =
                register_slice(users.data() + begin, count, ports, std::max(1, concurrency / threads), keys);
        });
    }
    for (auto& r : running)
        r.join();
    RunResult all;
    for (const auto& r : results) {
        all.registered += r.registered;
        all.failed += r.failed;
    }
    // Time from the first thread's start to the last one's end. The slices overlap, so their own
    // seconds are not added up.
    all.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return all;
}

// Users registered by child processes of the bench; they keep their links until this is destroyed.
class ClientProcesses {
public:
    ClientProcesses() = default;
    // A copy would close the same pipes and wait for the same children a second time.
    ClientProcesses(const ClientProcesses&) = delete;
    ClientProcesses& operator=(const ClientProcesses&) = delete;
    // Closing the go pipe ends the child's read loop, and with it the child and its links, so the
    // wait after it can return. The close must come first, or both sides would wait for each
    // other.
    ~ClientProcesses()
    {
        for (const Child& c : children_) {
            close(c.go);
            close(c.results);
            waitpid(c.pid, nullptr, 0);
        }
    }

    // Works as a starting gate: the children prepare their users at their own pace, and only when
    // each has been heard from does a byte go out to all of them. Preparation is thus kept out of
    // the measured time and the load begins nearly at once everywhere.
    RunResult run(const Options& o, const std::vector<std::uint16_t>& ports, const ToolKeys& keys)
    {
        // Rounded up, with the last process taking what remains: 20000 users over 3 processes are
        // 6667, 6667 and 6666.
        const int share = (o.users + o.client_processes - 1) / o.client_processes;
        for (int p = 0; p < o.client_processes; ++p)
            start(std::min(share, o.users - p * share), o, ports, keys);
        for (const Child& c : children_)
            line_of(c.results); // ready
        for (const Child& c : children_)
            [[maybe_unused]] const ssize_t n = write(c.go, "g", 1);
        RunResult all;
        for (const Child& c : children_) {
            std::istringstream result(line_of(c.results));
            RunResult r;
            result >> r.registered >> r.failed >> r.seconds;
            all.registered += r.registered;
            all.failed += r.failed;
            // The children run side by side, so the slowest one sets the time of the whole run.
            all.seconds = std::max(all.seconds, r.seconds);
        }
        return all;
    }

private:
    struct Child {
        pid_t pid;
        int results; // the child's lines: "ready", then "registered failed seconds"
        int go;      // a byte starts it; the end of the pipe ends it
    };

    // Reads byte by byte so that nothing after the newline is taken from the pipe; a later call
    // finds the next line intact. At the end of the pipe it returns what it has, possibly nothing.
    static std::string line_of(int fd)
    {
        std::string line;
        char c = 0;
        while (read(fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }

    // Forks one client with two pipes, one for its lines and one for the start signal. The parent
    // returns once the child is recorded; the child's whole life is spent inside this call.
    void start(int count, const Options& o, const std::vector<std::uint16_t>& ports, const ToolKeys& keys)
    {
        int results[2], go[2];
        if (pipe(results) != 0 || pipe(go) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t pid = fork();
        if (pid == 0) {
            // Never back into main: the parent's brokers and Redis are not the child's to stop.
            try {
                close(results[0]);
                close(go[1]);
                for (const Child& other : children_) { // or the others would not see their pipes end
                    close(other.results);
                    close(other.go);
                }
                // Each child raises its own limit for its own share, which is what lets the total
                // exceed what one process may hold.
                quorvin::service::raise_open_file_limit(static_cast<std::uint64_t>(count + spare_descriptors));
                auto users = prepared_users(count, keys);
                dprintf(results[1], "ready\n");
                char byte = 0;
                // No byte means that the parent closed the pipe before the start, so there is
                // nothing left to do.
                if (read(go[0], &byte, 1) != 1)
                    _exit(1);
                // The totals asked for are split over the processes: concurrency 256 and 4 threads
                // over 4 processes give each 64 and 1. Both are kept at 1 or more.
                const RunResult r = register_all(users, ports, std::max(1, o.concurrency / o.client_processes),
                                                 std::max(1, o.client_threads / o.client_processes), keys);
                dprintf(results[1], "%d %d %f\n", r.registered, r.failed, r.seconds);
                // Blocks until the parent closes its end. Until then the process stays alive only
                // to hold its users' links open.
                while (read(go[0], &byte, 1) > 0) {}
                _exit(0);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "broker_bench client: %s\n", e.what());
                dprintf(results[1], "0 %d 0\n", count);
                _exit(1);
            }
        }
        // The parent must drop its copy of the write end, or line_of would never see the end of
        // the pipe when the child exits.
        close(results[1]);
        close(go[0]);
        children_.push_back({pid, results[0], go[1]});
    }

    std::vector<Child> children_;
};

// Stays all zero when nothing was measured. measured can be lower than the number of relays asked
// for, as users without a number are passed over.
struct Latency {
    int measured = 0;
    double median_ms = 0;
    double p99_ms = 0;
};

// An admin side on another broker than the user's (another worker's connection with one broker)
// sets a repeater; the time until the user side has the relay. One relay at a time.
Latency relay_latency(std::vector<SimulatedUser>& users, const std::vector<std::uint16_t>& ports, int count,
                      const ToolKeys& keys)
{
    // Keyed by the port of the user's broker, but each admin is connected to the next broker in
    // the list. With two brokers, users on the first are served through the second and the other
    // way round; with one broker the index wraps to that same one.
    std::map<std::uint16_t, std::unique_ptr<BrokerTestClient>> admins;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        admins[ports[i]] = std::make_unique<BrokerTestClient>(keys, ports[(i + 1) % ports.size()], "127.0.0.250");
        admins[ports[i]]->exchange_session_key();
    }
    std::vector<double> samples;
    // Spreads the samples over all users: 20000 users and 1000 relays give every 20th user. With
    // fewer users than relays the step is 1.
    const std::size_t step = std::max<std::size_t>(1, users.size() / static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < users.size() && static_cast<int>(samples.size()) < count; i += step) {
        SimulatedUser& u = users[i];
        if (u.number.empty())
            continue;
        const auto t0 = Clock::now();
        admins[u.port]->send(quorvin::protocol::message({quorvin::protocol::message_name::admin_repeater_set, u.number,
                                                         "latency.example", "", "00:11:22:33:44:55"}));
        std::string line;
        // The first complete line ends the timing and is not decrypted, so the figure relies on
        // the broker sending an idle user nothing but the relay.
        while (line.find('\n') == std::string::npos) {
            pollfd p{u.fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0)
                throw std::runtime_error("a relay did not arrive within 3 s");
            char buffer[4096];
            const ssize_t got = recv(u.fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                throw std::runtime_error("a user side's link closed");
            line.append(buffer, static_cast<size_t>(got));
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(samples.begin(), samples.end());
    Latency l;
    l.measured = static_cast<int>(samples.size());
    if (!samples.empty()) {
        // Picked by index from the sorted samples: of 1000 the median is element 500 and the 99th
        // percentile element 990. The cap at the last element guards the index.
        l.median_ms = samples[samples.size() / 2];
        l.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    return l;
}

// Each broker gets a file of its own, differing in port and, with a shared registry, in instance
// name. The secret file and instance lines are left out for the memory registry.
std::string broker_config_text(const Options& o, std::uint16_t port, const ToolKeys& keys, const std::string& registry,
                               const std::string& secret_file, int instance)
{
    std::ostringstream text;
    text << "[broker]\nlisten = 127.0.0.1:" << port << "\nprivate_key_file = " << QUORVIN_TEST_PRIVATE_KEY
         << "\ndefault_cipher_key = " << keys.default_key << "\ncipher_step_order = " << keys.cipher.step_order
         << "\ncipher_shift = " << keys.cipher.shift
         << "\nrepeaters = 127.0.0.1\nminimum_version = 1.11\nlog_level = warning\nworkers = " << o.workers
         << "\nregistry = " << registry << "\n";
    if (registry != "memory")
        text << "registry_secret_file = " << secret_file << "\ninstance = bench-" << instance << "\n";
    // Both limits lie above the total number of users, so that neither takes part in the
    // measurement. The extra 100 leave room for the start-up probes and the admin links.
    text << "[limits]\nmax_connections = " << o.users + 100 << "\nmax_connections_per_address = " << o.users + 100
         << "\n";
    return text.str();
}

// Tries every 50 ms for 10 seconds. A broker that could not be executed or that quit early also
// shows up here, as a timeout naming its log.
void wait_until_serving(std::uint16_t port, const std::string& log)
{
    const auto wait_until = Clock::now() + std::chrono::seconds(10);
    while (!accepts_connections(port)) {
        if (Clock::now() > wait_until)
            throw std::runtime_error("the broker did not start; see " + log);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

// A cpu_rate of 0 means that no rate line was found in the run's output.
struct SweepPoint {
    int workers;
    double wall_rate = 0, cpu_rate = 0;
};

// One run of this program at `workers`, its figures read from its report.
SweepPoint sweep_point(const std::vector<std::string>& arguments, int workers)
{
    // Names this process by its number because popen goes through a shell, where /proc/self would
    // be the shell or whatever it runs.
    std::string command = "'/proc/" + std::to_string(getpid()) + "/exe'";
    for (const std::string& a : arguments)
        command += " '" + a + "'";
    // Put last so that it overrides a --workers among the passed arguments.
    command += " --workers " + std::to_string(workers) + " 2>&1";
    SweepPoint point{workers};
    FILE* run = popen(command.c_str(), "r");
    if (!run)
        throw std::runtime_error("cannot run the bench again");
    char line[512];
    while (std::fgets(line, sizeof line, run)) {
        long wall = 0, cpu = 0;
        // A blank in the format matches any run of blanks, so the report's column padding does no
        // harm. Otherwise the wording must stay in step with what main prints; lines that do not
        // yield both numbers are skipped.
        if (std::sscanf(line, "registrations/second: %ld wall clock, %ld per second of broker CPU", &wall, &cpu) == 2)
            point = {workers, double(wall), double(cpu)};
    }
    // The bench exits with 1 when even one user failed to register, so such a run stops the sweep
    // rather than adding a misleading rate.
    if (pclose(run) != 0 || point.cpu_rate == 0)
        throw std::runtime_error("the run at " + std::to_string(workers) + " workers failed");
    return point;
}

constexpr double sweep_goal = 0.9; // 8 workers' registrations per CPU-second against 1 worker's
// worker_sweep looks up the rates for 1 and 8 directly, so both must stay in this list.
constexpr int sweep_workers[] = {1, 2, 4, 8};

// The runs interleaved (1, 2, 4, 8 workers, then again), so that a change in what else runs on
// the machine falls on every worker count alike; medians and the spread of the runs.
int worker_sweep(std::vector<std::string> arguments)
{
    int runs = 3;
    if (auto it = std::find(arguments.begin(), arguments.end(), "--runs");
        it != arguments.end() && it + 1 != arguments.end()) {
        runs = std::max(1, std::stoi(*(it + 1)));
        // Taken out together with its value, since options_of in the repeated runs would reject it
        // as unknown.
        arguments.erase(it, it + 2);
    }
    const bench::MachineLoad start = bench::machine_load();
    std::map<int, std::vector<double>> cpu_rates, wall_rates;
    std::vector<double> ratios;
    for (int run = 1; run <= runs; ++run) {
        for (int workers : sweep_workers) {
            const SweepPoint point = sweep_point(arguments, workers);
            cpu_rates[workers].push_back(point.cpu_rate);
            wall_rates[workers].push_back(point.wall_rate);
            std::printf("run %d, workers %d: %8.0f registrations/s wall clock, %8.0f per broker CPU-second\n", run,
                        workers, point.wall_rate, point.cpu_rate);
            std::fflush(stdout);
        }
        // Compares two rates from the same round, measured close together in time, as a check
        // beside the ratio of the medians.
        ratios.push_back(cpu_rates[8].back() / cpu_rates[1].back());
    }
    const bench::MachineLoad end = bench::machine_load();
    std::printf("\nworkers  per broker CPU-second (median, runs' range)   wall clock /s (median)  against 1 worker\n");
    for (int workers : sweep_workers) {
        // The range is printed relative to the median: a low of 4500 against a median of 5000
        // shows as -10%.
        const bench::Spread cpu = bench::spread_of(cpu_rates[workers]);
        std::printf("%7d  %8.0f  (%.0f-%.0f, %+.0f%%/%+.0f%%)        %8.0f               %.2f\n", workers, cpu.median,
                    cpu.low, cpu.high, 100 * (cpu.low / cpu.median - 1), 100 * (cpu.high / cpu.median - 1),
                    bench::median(wall_rates[workers]), cpu.median / bench::median(cpu_rates[1]));
    }
    // The goal is judged by the ratio of the two medians, not by the median of the ratios per run.
    // The verdict is only printed; the exit status is 0 either way.
    const double ratio = bench::median(cpu_rates[8]) / bench::median(cpu_rates[1]);
    std::printf("8 workers against 1, per run:");
    for (double r : ratios)
        std::printf(" %.2f", r);
    std::printf("\nmachine: %s\n", bench::machine_text(start, end).c_str());
    std::printf("goal: per CPU-second, 8 workers at least %.2f of 1 worker (medians of %d runs): %s (%.2f)\n",
                sweep_goal, runs, ratio >= sweep_goal ? "met" : "NOT met", ratio);
    return 0;
}

int main(int argc, char** argv)
{
    // Recognised only as the first argument. It is dropped before the rest is passed on, so the
    // repeated runs take the normal path below.
    if (argc > 1 && std::string(argv[1]) == "--worker-sweep") {
        try {
            return worker_sweep(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const std::exception& e) {
            std::cerr << "broker_bench: " << e.what() << "\n";
            return 1;
        }
    }
    try {
        Options o = options_of(argc, argv);
        // Each side (bench and broker) holds one descriptor per user; the broker inherits the limit
        // and keeps a few for each worker's loop.
        const int spare = spare_descriptors + 8 * o.workers;
        // Rounded up like the shares in ClientProcesses::run, so the limit is checked for the
        // largest process.
        const int users_per_process = (o.users + o.client_processes - 1) / o.client_processes;
        const rlim_t file_limit = quorvin::service::raise_open_file_limit(users_per_process + spare);
        if (static_cast<rlim_t>(users_per_process + spare) > file_limit) {
            // Cuts the users to what fits instead of failing: a limit of 4096 with one worker and
            // one process leaves 4096 - 72 = 4024.
            o.users = (static_cast<int>(file_limit) - spare) * o.client_processes;
            std::cout << "note: the open file limit is " << file_limit << " and cannot be raised here; running "
                      << o.users << " users\n";
        }
        // Writing to a client process or link that has gone then returns an error instead of
        // ending the bench.
        signal(SIGPIPE, SIG_IGN);

        const ToolKeys keys = development_tool_keys();
        // The process number keeps runs at the same time apart. The directory is removed only at
        // the regular end, so after an exception the log named in the message is still there.
        const auto dir = std::filesystem::temp_directory_path() / ("quorvin-broker-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);

        // Declared before the brokers and so destroyed after them: when an exception unwinds, they
        // are stopped while their registry is still up.
        std::unique_ptr<RedisServer> redis;
        std::string registry = "memory";
        const std::string secret_file = (dir / "secret").string();
        if (o.registry == "redis") {
            redis = std::make_unique<RedisServer>();
            registry = redis->url();
            std::ofstream(secret_file) << "a secret of the benchmark's brokers\n";
            std::filesystem::permissions(secret_file,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        } else {
            // A registry in memory is not shared between processes, so several instances make
            // sense only with Redis.
            o.instances = 1;
        }

        const bool one_client = o.client_processes <= 1;
        std::cout << "preparing " << o.users << " user sides (session keys encrypted ahead of time)\n";
        // With client processes this stays empty, since each child prepares its own users.
        auto users = prepared_users(one_client ? o.users : 0, keys);
        ClientProcesses clients;

        // Covers the ways out by exception; the regular end stops the brokers itself and empties
        // the list. The test for a positive number matters because a failed fork leaves -1, and
        // kill with -1 signals every process it may reach.
        struct StopBrokers {
            std::vector<pid_t> pids;
            ~StopBrokers()
            {
                for (pid_t pid : pids)
                    if (pid > 0) {
                        kill(pid, SIGKILL);
                        waitpid(pid, nullptr, 0);
                    }
            }
        } brokers;
        std::vector<std::uint16_t> ports;
        for (int i = 0; i < o.instances; ++i) {
            ports.push_back(harness::free_loopback_port());
            const std::string config = (dir / ("broker-" + std::to_string(i) + ".ini")).string();
            std::ofstream(config) << broker_config_text(o, ports.back(), keys, registry, secret_file, i);
            const std::string log = (dir / ("broker-" + std::to_string(i) + ".log")).string();
            brokers.pids.push_back(start_broker(o, config, log));
            // Waiting here before the next turn also means that this port is in use when the next
            // free one is looked for.
            wait_until_serving(ports.back(), log);
        }
        // A fresh Redis waits a moment for brokers to register numbers they hold (here none).
        std::this_thread::sleep_for(std::chrono::milliseconds(redis ? 3500 : 200));

        // Adds a per-process figure over all brokers. It is generic because the memory and CPU
        // functions need not return the same type.
        auto total = [&](auto measure) {
            double sum = 0;
            for (pid_t pid : brokers.pids)
                sum += static_cast<double>(measure(pid));
            return sum;
        };
        // Taken after the brokers have settled, so start-up memory and CPU time are subtracted
        // from the results below.
        const double rss_before = total(bench::resident_kib);
        const double cpu_before = total(cpu_seconds);
        const double own_cpu_before = cpu_seconds(getpid());
        const RunResult run = one_client ? register_all(users, ports, o.concurrency, o.client_threads, keys)
                                         : clients.run(o, ports, keys);
        // Read straight after the run, before the pause, so idle time spent by the brokers is not
        // charged to the registrations.
        const double broker_cpu = total(cpu_seconds) - cpu_before;
        const double own_cpu = cpu_seconds(getpid()) - own_cpu_before;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Read before the relay measurement, whose admin links would otherwise count as memory of
        // idle users.
        const double rss_after = total(bench::resident_kib);
        const Latency latency = one_client ? relay_latency(users, ports, o.relays, keys) : Latency{};

        // sweep_point parses the rate line of this report. Memory is in KiB, hence the division by
        // 1024 for MiB and the multiplication for bytes per user: growth of 100000 KiB over 20000
        // users is 5120 bytes each.
        std::cout << "machine:               " << std::thread::hardware_concurrency() << " cores\n"
                  << "brokers:               " << o.instances << " x " << o.workers << " workers, registry "
                  << (redis ? "redis (a redis-server on loopback)" : "memory") << "\n"
                  << "registered:            " << run.registered << " of " << o.users << " (" << run.failed
                  << " failed), concurrency " << o.concurrency << " from " << o.client_threads << " client threads in "
                  << o.client_processes << " processes\n"
                  << "registrations/second:  " << static_cast<long>(run.registered / run.seconds) << " wall clock, "
                  << static_cast<long>(run.registered / broker_cpu) << " per second of broker CPU  (target 5000)\n"
                  << "CPU during the run:    brokers " << broker_cpu << " s, simulated users " << own_cpu << " s, wall "
                  << run.seconds << " s\n"
                  << "broker RSS idle start: " << rss_before / 1024.0 << " MiB\n"
                  << "broker RSS with users: " << rss_after / 1024.0 << " MiB  (target: 20000 users within 200 MB)\n"
                  << (redis ? "redis-server RSS:      " + std::to_string(bench::resident_kib(redis->pid()) / 1024.0) +
                                  " MiB\n"
                            : std::string())
                  << "RSS per idle user:     "
                  << (run.registered > 0 ? (rss_after - rss_before) * 1024.0 / run.registered : 0) << " bytes\n"
                  << "relay latency:         ";
        if (one_client)
            std::cout << "median " << latency.median_ms << " ms, 99th percentile " << latency.p99_ms << " ms ("
                      << latency.measured << " relays, admin and user on "
                      << (o.instances > 1 ? "different brokers" : "one broker") << ")\n";
        else
            std::cout << "not measured with client processes\n";

        for (auto& u : users)
            if (u.fd >= 0)
                close(u.fd);
        // Ends each broker in the orderly way and waits for it. One that died from a signal or
        // returned another status is not counted.
        int exits_clean = 0;
        for (pid_t& pid : brokers.pids) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            exits_clean += WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        // These processes are already reaped, and their numbers may be given to others, so the
        // destructor above must not signal them.
        brokers.pids.clear();
        std::cout << "brokers exiting 0 after SIGTERM: " << exits_clean << " of " << o.instances << "\n";
        std::filesystem::remove_all(dir);
        // sweep_point depends on this status to tell a complete run from one with failed users.
        return run.failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "broker_bench: " << e.what() << "\n";
        return 1;
    }
}
