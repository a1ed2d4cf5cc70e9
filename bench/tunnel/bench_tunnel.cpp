// Prints figures; asserts nothing. Usage: bench_tunnel [MEBIBYTES] [ROUND_TRIPS] [WAITING]

#include "process_harness.h"

#include "service/open_files.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

namespace {

using namespace harness;

struct Throughput {
    double mib_per_second = 0;
};

struct RoundTrips {
    double median_us = 0, mean_us = 0;
};

std::uint16_t free_port() {
    std::uint16_t port = 0;
    close(listen_loopback(port));
    return port;
}

bool port_listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(wanted)) return true;
    }
    return false;
}

double mib_per_second_of(const std::string& report) {
    std::istringstream in(read_text_file(report));
    double bytes = 0, seconds = 0;
    in >> bytes >> seconds;
    return seconds > 0 ? bytes / seconds / (1 << 20) : 0;
}

RoundTrips round_trips_of(const std::string& report) {
    std::istringstream in(read_text_file(report));
    std::vector<double> times;
    for (double t; in >> t;) times.push_back(t);
    if (times.empty()) return {};
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size())};
}

// The shared side runs `shared_peer`, the viewer side `viewer_peer` (tunnel_peer modes).
void through_helpers(const std::string& mode, const std::string& shared_peer, const std::string& viewer_peer,
                     const std::string& folder) {
    RepeaterProcess repeater;
    const std::string peer = "'" + tunnel_peer_path() + "' ";
    Process viewer({bin_path("ultravnc_dsm_helper"), mode, "none", "5901",
                    "127.0.0.1:" + std::to_string(repeater.viewer_port()), "-id", "123456789", "-cmd", peer + viewer_peer},
                   {}, folder + "/viewer.log");
    Process shared({bin_path("ultravnc_dsm_helper"), "repeater:rev:" + mode, "none", "5500",
                    "127.0.0.1:" + std::to_string(repeater.server_port()), "-id", "123456789", "-cmd",
                    peer + shared_peer + " -connect_or_exit"},
                   {}, folder + "/shared.log");
    viewer.wait_exit(600s);
    shared.wait_exit(30s);
}

// source/echo -> socat -> socat (joins two listeners) <- socat <- sink/ping
void through_socat(const std::string& shared_peer, const std::string& viewer_peer, const std::string& folder) {
    const std::uint16_t shared_in = free_port(), repeater_shared = free_port(), repeater_viewer = free_port(),
                        viewer_in = free_port();
    auto listen = [](std::uint16_t port) { return "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,nodelay"; };
    auto to = [](std::uint16_t port) { return "TCP:127.0.0.1:" + std::to_string(port) + ",nodelay"; };
    Process joiner({"/usr/bin/socat", "-b", "65536", listen(repeater_shared), listen(repeater_viewer)}, {}, folder + "/j.log");
    Process shared_hop({"/usr/bin/socat", "-b", "65536", listen(shared_in), to(repeater_shared)}, {}, folder + "/s.log");
    eventually([&] { return port_listening(shared_in); }, 5s);
    Process shared({"/bin/sh", "-c", "exec '" + tunnel_peer_path() + "' " + shared_peer + " 127.0.0.1:" + std::to_string(shared_in)},
                   {}, folder + "/sp.log");
    eventually([&] { return port_listening(repeater_viewer); }, 5s);
    Process viewer_hop({"/usr/bin/socat", "-b", "65536", listen(viewer_in), to(repeater_viewer)}, {}, folder + "/v.log");
    eventually([&] { return port_listening(viewer_in); }, 5s);
    Process viewer({"/bin/sh", "-c", "exec '" + tunnel_peer_path() + "' " + viewer_peer + " 127.0.0.1::" + std::to_string(viewer_in)},
                   {}, folder + "/vp.log");
    viewer.wait_exit(600s);
    shared.wait_exit(30s);
}

template <typename Run>
double best_throughput(Run run, int repeats) {
    double best = 0;
    for (int i = 0; i < repeats; ++i) best = std::max(best, run());
    return best;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

void waiting_memory(int count, const std::string& folder) {
    const std::uint64_t limit = quorvin::service::raise_open_file_limit();
    if (limit < static_cast<std::uint64_t>(count) + 100) {
        std::printf("waiting connections: descriptor limit %lu is too low for %d\n",
                    static_cast<unsigned long>(limit), count);
        return;
    }
    const std::string n = std::to_string(count + 100);
    RepeaterProcess repeater({"--max-connections", n, "--max-connections-per-address", n,
                              "--max-unmatched-ids-per-minute", n, "--handshake-seconds", "120"});
    std::this_thread::sleep_for(200ms);
    const long before = resident_kib(repeater.process().pid());
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int fd = connect_loopback(repeater.server_port());
        if (fd < 0) break;
        send_all(fd, id_block(std::to_string(100000000 + i)));
        sockets.push_back(fd);
    }
    const std::string last = "id=******" + std::to_string(100000000 + count - 1).substr(6) + " waits";
    eventually([&] { return repeater.log().find(last) != std::string::npos; }, 60s);
    const long after = resident_kib(repeater.process().pid());
    std::printf("waiting connections: %zu, repeater resident memory %ld KiB -> %ld KiB, %.0f bytes per connection\n",
                sockets.size(), before, after,
                sockets.empty() ? 0.0 : static_cast<double>(after - before) * 1024.0 / static_cast<double>(sockets.size()));
    for (int fd : sockets) close(fd);
    (void)folder;
}

}  // namespace

int main(int argc, char** argv) {
    const long long mebibytes = argc > 1 ? std::atoll(argv[1]) : 512;
    const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int waiting = argc > 3 ? std::atoi(argv[3]) : 10000;
    const std::string folder = temporary_folder("bench-tunnel");
    const std::string bytes = std::to_string(mebibytes << 20);
    const std::string report = folder + "/report";

    auto helpers = [&](const std::string& mode) {
        return [&, mode] {
            through_helpers(mode, "source " + bytes, "sink '" + report + "'", folder);
            return mib_per_second_of(report);
        };
    };
    const auto socat = [&] {
        through_socat("source " + bytes, "sink '" + report + "'", folder);
        return mib_per_second_of(report);
    };
    const double plain = best_throughput(socat, 3);
    const double enciphered = best_throughput(helpers("securevnc"), 3);
    const double relayed = best_throughput(helpers("relay"), 3);
    std::printf("throughput, %lld MiB, best of 3:\n", mebibytes);
    std::printf("  socat chain (3 hops)                     %8.0f MiB/s\n", plain);
    std::printf("  helper + repeater + helper, securevnc    %8.0f MiB/s  (%.2f of socat)\n", enciphered, enciphered / plain);
    std::printf("  helper + repeater + helper, plain relay  %8.0f MiB/s  (%.2f of socat)\n", relayed, relayed / plain);

    const std::string ping = "ping " + std::to_string(trips) + " '" + report + "'";
    through_socat("echo", ping, folder);
    const RoundTrips socat_trips = round_trips_of(report);
    through_helpers("securevnc", "echo", ping, folder);
    const RoundTrips secure_trips = round_trips_of(report);
    through_helpers("relay", "echo", ping, folder);
    const RoundTrips relay_trips = round_trips_of(report);
    std::printf("round trips of one byte, %d of them (median / mean, microseconds):\n", trips);
    std::printf("  socat chain                              %6.0f / %6.0f\n", socat_trips.median_us, socat_trips.mean_us);
    std::printf("  helpers, securevnc                       %6.0f / %6.0f  (added: %+.0f median)\n", secure_trips.median_us,
                secure_trips.mean_us, secure_trips.median_us - socat_trips.median_us);
    std::printf("  helpers, plain relay                     %6.0f / %6.0f  (added: %+.0f median)\n", relay_trips.median_us,
                relay_trips.mean_us, relay_trips.median_us - socat_trips.median_us);

    waiting_memory(waiting, folder);
    return 0;
}
