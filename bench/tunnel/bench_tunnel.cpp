// SPDX-License-Identifier: GPL-2.0-or-later
// Throughput and round trips through helper + repeater + helper against a socat chain of the same
// shape, the repeater's own splice rate against a socat joiner, and the repeater's memory per waiting
// connection. Each round runs every chain once, in turn, so that a figure is compared with the others
// of its round: the machine's speed may drift between rounds, not within one. Prints figures and
// whether the goals are met; asserts nothing.
//
// Usage: bench_tunnel [MEBIBYTES] [ROUND_TRIPS] [WAITING] [ROUNDS]
// ROUNDS of each transfer (5); round trips come in three times as many rounds of ROUND_TRIPS each
// (1000), as one round's median moves more with the machine than a transfer does.

#include "figures.h"
#include "process_harness.h"

#include "service/open_files.h"

#include "service/open_files.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using namespace harness;

// Runs each chain as real processes with a tunnel_peer program at both ends, and works out the
// figures from the report files those write. A Shape says what the two ends do, a Chain what lies
// between them, and main combines the two. A chain's run waits for its ends before it returns, and
// its report has to be read straight after, since the next run uses the same paths. Figures are
// stored by round, so entry i of one chain belongs with entry i of another, and the first chain of
// a list is the base for the rest.
constexpr double enciphered_goal = 1.0;   // of the socat chain's throughput
constexpr double plain_goal = 1.2;        // of the socat chain's throughput
constexpr double added_trip_goal_us = 25; // median round trip above the socat chain's

// Both ends present this same number, which is how the repeater pairs them. It can serve for every
// run because each run starts a repeater of its own.
const std::string number = "123456789";

using bench::median;

std::vector<double> ratios(const std::vector<double>& figures, const std::vector<double>& bases)
{
    std::vector<double> out;
    // Pairs the entries by position, so both lists must be in round order. A round whose base is 0
    // is left out instead of divided by: figures 90 and 110 over bases 100 and 0 give just 0.9.
    for (std::size_t i = 0; i < figures.size() && i < bases.size(); ++i)
        if (bases[i] > 0)
            out.push_back(figures[i] / bases[i]);
    return out;
}

std::uint16_t free_port()
{
    std::uint16_t port = 0;
    // Port 0 lets the kernel choose a free one, which listen_loopback leaves in `port`. The socket
    // is closed at once so that a socat can listen there.
    close(listen_loopback(port));
    return port;
}

bool port_listening(std::uint16_t port)
{
    // Looks in the kernel's table instead of trying to connect: the socats here accept a single
    // connection, and a trial one would use it up.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[16];
    // The table writes a port as four upper-case hex digits after a colon, so 5901 is looked for
    // as ":170D".
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // 0A is the listening state. The table's heading line drops out here too, as its fourth
        // word is not 0A.
        if (state == "0A" && local.ends_with(wanted))
            return true;
    }
    return false;
}

// Bytes over the longest of the reports' times: with two reports, both directions at once.
double mib_per_second_of(const std::vector<std::string>& reports)
{
    double bytes = 0, seconds = 0;
    for (const auto& report : reports) {
        std::istringstream in(read_text_file(report));
        double b = 0, s = 0;
        in >> b >> s;
        bytes += b;
        // Two reports of 512 MiB that took 4 s and 5 s give 1024 / 5 = 204.8 MiB/s. A report
        // without numbers adds neither bytes nor time, and with no time at all the result is 0.
        seconds = std::max(seconds, s);
    }
    return seconds > 0 ? bytes / seconds / (1 << 20) : 0;
}

double median_trip_of(const std::string& report)
{
    std::istringstream in(read_text_file(report));
    std::vector<double> times;
    // Reads up to the first thing that is not a number; a report without times gives a median of
    // 0.
    for (double t; in >> t;)
        times.push_back(t);
    return median(times);
}

// What the programs at the two ends run (tunnel_peer modes), and the reports they write.
struct Ends {
    // Each is a mode with its arguments, written as shell text: peer_command quotes the program's
    // path but leaves the mode bare, so that the shell splits it into words.
    std::string shared, viewer;
    std::vector<std::string> reports;
};

std::string peer_command(const std::string& mode) { return "'" + tunnel_peer_path() + "' " + mode; }

void through_helpers(const std::string& mode, const Ends& ends, const std::string& folder)
{
    // Declared before the helpers, so it is destroyed after them and outlasts both.
    RepeaterProcess repeater;
    Process viewer({bin_path("ultravnc_dsm_helper"), mode, "none", "5901",
                    "127.0.0.1:" + std::to_string(repeater.viewer_port()), "-id", number, "-cmd",
                    peer_command(ends.viewer)},
                   {}, folder + "/viewer.log");
    Process shared({bin_path("ultravnc_dsm_helper"), "repeater:rev:" + mode, "none", "5500",
                    "127.0.0.1:" + std::to_string(repeater.server_port()), "-id", number, "-cmd",
                    peer_command(ends.shared) + " -connect_or_exit"},
                   {}, folder + "/shared.log");
    // The long limit covers the transfer itself. The shared end gets a short one, as little is
    // left for it to do once the viewer end is through.
    viewer.wait_exit(600s);
    shared.wait_exit(60s);
}

std::string socat_listen(std::uint16_t port)
{
    // Without socat's fork option a listener serves one connection and then ends, so every run
    // needs new socats. nodelay keeps TCP from holding back small writes, which would spoil the
    // one-byte round trips.
    return "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,nodelay";
}

std::string socat_connect(std::uint16_t port) { return "TCP:127.0.0.1:" + std::to_string(port) + ",nodelay"; }

Process socat(const std::string& from, const std::string& to, const std::string& log)
{
    // Moves up to 64 KiB at a time, for every socat in the comparison.
    return Process({"/usr/bin/socat", "-b", "65536", from, to}, {}, log);
}

Process peer_at(const std::string& mode, const std::string& address, const std::string& log)
{
    // exec puts the peer in the shell's place, so waiting for this process is waiting for the peer
    // itself.
    return Process({"/bin/sh", "-c", "exec " + peer_command(mode) + " " + address}, {}, log);
}

// shared end -> socat -> socat (joins two listeners) <- socat <- viewer end
void through_socat(const Ends& ends, const std::string& folder)
{
    const std::uint16_t shared_in = free_port(), joiner_shared = free_port(), joiner_viewer = free_port(),
                        viewer_in = free_port();
    // A socat opens its second address only once its first has a connection. The joiner therefore
    // listens for the viewer side only after the shared peer has reached shared_in and its hop has
    // gone on to the joiner, so the shared peer has to be started before anything on the viewer
    // side.
    Process joiner = socat(socat_listen(joiner_shared), socat_listen(joiner_viewer), folder + "/j.log");
    Process shared_hop = socat(socat_listen(shared_in), socat_connect(joiner_shared), folder + "/s.log");
    eventually([&] { return port_listening(shared_in); }, 5s);
    Process shared = peer_at(ends.shared, "127.0.0.1:" + std::to_string(shared_in), folder + "/sp.log");
    eventually([&] { return port_listening(joiner_viewer); }, 5s);
    Process viewer_hop = socat(socat_listen(viewer_in), socat_connect(joiner_viewer), folder + "/v.log");
    // The viewer peer connects straight away, so its hop must be listening by then.
    eventually([&] { return port_listening(viewer_in); }, 5s);
    Process viewer = peer_at(ends.viewer, "127.0.0.1::" + std::to_string(viewer_in), folder + "/vp.log");
    viewer.wait_exit(600s);
    shared.wait_exit(60s);
}

// The repeater alone between the two ends, each presenting the number itself. The viewer end waits
// first, so that the shared end is paired as soon as it has presented the number.
void through_repeater(const Ends& ends, const std::string& folder)
{
    RepeaterProcess repeater;
    Process viewer = peer_at("--present " + number + " viewer " + ends.viewer,
                             "127.0.0.1:" + std::to_string(repeater.viewer_port()), folder + "/vp.log");
    // The log tells that the viewer's number has arrived; a look at the port would only show that
    // the repeater listens.
    eventually([&] { return repeater.log().find(" waits") != std::string::npos; }, 5s);
    Process shared = peer_at("--present " + number + " server " + ends.shared,
                             "127.0.0.1:" + std::to_string(repeater.server_port()), folder + "/sp.log");
    viewer.wait_exit(600s);
    shared.wait_exit(60s);
}

// shared end -> socat (joins two listeners) <- viewer end
void through_socat_joiner(const Ends& ends, const std::string& folder)
{
    const std::uint16_t joiner_shared = free_port(), joiner_viewer = free_port();
    Process joiner = socat(socat_listen(joiner_shared), socat_listen(joiner_viewer), folder + "/j.log");
    eventually([&] { return port_listening(joiner_shared); }, 5s);
    Process shared = peer_at(ends.shared, "127.0.0.1:" + std::to_string(joiner_shared), folder + "/sp.log");
    // As in through_socat, this listener opens only after the shared end has connected to the
    // first one.
    eventually([&] { return port_listening(joiner_viewer); }, 5s);
    Process viewer = peer_at(ends.viewer, "127.0.0.1::" + std::to_string(joiner_viewer), folder + "/vp.log");
    viewer.wait_exit(600s);
    shared.wait_exit(60s);
}

// One way of joining the two ends, with what it measured. The position in `figures` is the round,
// so every round must add exactly one entry to each chain for the comparisons to line up.
struct Chain {
    const char* label;
    std::function<void(const Ends&, const std::string&)> run;
    std::vector<double> figures; // one a round
};

struct Shape {
    const char* label;
    std::function<Ends()> ends;
};

void waiting_memory(int count)
{
    const std::uint64_t limit = quorvin::service::raise_open_file_limit();
    // Each waiting connection costs a descriptor here and another in the repeater, which is
    // started after the limit is raised and so inherits it. The 100 are spare for everything else:
    // 10000 connections need a limit of at least 10100.
    if (limit < static_cast<std::uint64_t>(count) + 100) {
        std::printf("waiting connections: descriptor limit %lu is too low for %d\n", static_cast<unsigned long>(limit),
                    count);
        return;
    }
    const std::string n = std::to_string(count + 100);
    // All connections come from one loopback address and none finds a partner, so the limits per
    // address and on unmatched ids must have room for the whole count.
    RepeaterProcess repeater({"--max-connections", n, "--max-connections-per-address", n,
                              "--max-unmatched-ids-per-minute", n, "--handshake-seconds", "120"});
    // Lets the repeater finish starting, so that its start-up memory counts in `before` and not as
    // the connections' share.
    std::this_thread::sleep_for(200ms);
    const long before = bench::resident_kib(repeater.process().pid());
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int fd = connect_loopback(repeater.server_port());
        // A failed connection ends the filling early; the figure is then worked out over the
        // sockets that did open.
        if (fd < 0)
            break;
        // Every connection gets a nine-digit number of its own and no viewer ever asks for one, so
        // none is paired.
        send_all(fd, id_block(std::to_string(100000000 + i)));
        sockets.push_back(fd);
    }
    const std::string last = "id=******" + std::to_string(100000000 + count - 1).substr(6) + " waits";
    eventually([&] { return repeater.log().find(last) != std::string::npos; }, 60s);
    const long after = bench::resident_kib(repeater.process().pid());
    std::printf("  waiting connections: %zu, repeater resident memory %ld KiB -> %ld KiB, %.0f bytes per connection\n",
                sockets.size(), before, after,
                sockets.empty() ? 0.0
                                : static_cast<double>(after - before) * 1024.0 / static_cast<double>(sockets.size()));
    // Closed only now, as they had to be open while `after` was read.
    for (int fd : sockets)
        close(fd);
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

} // namespace

int main(int argc, char** argv)
{
    const long long mebibytes = argc > 1 ? std::atoll(argv[1]) : 512;
    const int trips = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int waiting = argc > 3 ? std::atoi(argv[3]) : 10000;
    // An argument of 0, or one that is not a number, still gives one round, so no chain is left
    // without a figure.
    const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
    const std::string folder = temporary_folder("bench-tunnel");
    // 512 MiB becomes 536870912 bytes.
    const std::string bytes = std::to_string(mebibytes << 20);
    const std::string shared_report = folder + "/shared-report", viewer_report = folder + "/viewer-report";
    const unsigned cores = std::thread::hardware_concurrency();

    auto helpers = [&](const std::string& mode) {
        // `mode` is copied because the returned function outlives this call's parameter; `folder`
        // lives as long as main, so a reference will do.
        return [&folder, mode](const Ends& ends, const std::string&) { through_helpers(mode, ends, folder); };
    };
    auto chains = [&] {
        // The order matters: the code below takes entry 0 as the base, 1 as securevnc and 2 as the
        // plain relay. Each call builds the list anew, so figures of one shape do not run into the
        // next.
        return std::vector<Chain>{{"socat chain (3 hops)", through_socat, {}},
                                  {"helper + repeater + helper, securevnc", helpers("securevnc"), {}},
                                  {"helper + repeater + helper, plain relay", helpers("relay"), {}}};
    };
    // Only an end that receives writes a report, so one-way shapes list one file and the two-way
    // shape lists both.
    const std::vector<Shape> shapes = {
        {"shared side to viewer",
         [&] {
             return Ends{"source " + bytes, "sink '" + viewer_report + "'", {viewer_report}};
         }},
        {"viewer to shared side",
         [&] {
             return Ends{"sink '" + shared_report + "'", "source " + bytes, {shared_report}};
         }},
        {"both ways at once",
         [&] {
             return Ends{"duplex " + bytes + " '" + shared_report + "'",
                         "duplex " + bytes + " '" + viewer_report + "'",
                         {shared_report, viewer_report}};
         }},
    };

    std::printf("%u cores; %d rounds; a ratio is the median of the rounds' own ratios\n", cores, rounds);
    // Starts far above any real ratio, so the first shape's result replaces it.
    double lowest_enciphered = 1e9, lowest_plain = 1e9;
    for (const Shape& shape : shapes) {
        std::vector<Chain> measured = chains();
        for (int round = 0; round < rounds; ++round)
            for (Chain& chain : measured) {
                const Ends ends = shape.ends();
                chain.run(ends, folder);
                chain.figures.push_back(mib_per_second_of(ends.reports));
            }
        std::printf("throughput, %lld MiB %s (median MiB/s):\n", mebibytes, shape.label);
        for (const Chain& chain : measured) {
            // Not the ratio of the two medians: with socat at 100, 50, 80 and a chain at 90, 60,
            // 60, the rounds give 0.9, 1.2 and 0.75, so 0.9, while the medians 60 and 80 would
            // give 0.75.
            const double ratio = median(ratios(chain.figures, measured[0].figures));
            std::printf("  %-42s %8.0f  (%.2f of socat)\n", chain.label, median(chain.figures), ratio);
        }
        // Keeps the worst shape, so one weak shape fails the goal: 1.10, 0.95 and 1.20 leave 0.95,
        // below 1.0.
        lowest_enciphered = std::min(lowest_enciphered, median(ratios(measured[1].figures, measured[0].figures)));
        lowest_plain = std::min(lowest_plain, median(ratios(measured[2].figures, measured[0].figures)));
    }

    const std::string trip_report = folder + "/trips";
    // The reports stay empty because the ping file holds single times for median_trip_of, not the
    // bytes and seconds mib_per_second_of reads.
    const Ends ping{"echo", "ping " + std::to_string(trips) + " '" + trip_report + "'", {}};
    std::vector<Chain> measured = chains();
    for (int round = 0; round < 3 * rounds; ++round)
        for (Chain& chain : measured) {
            chain.run(ping, folder);
            chain.figures.push_back(median_trip_of(trip_report));
        }
    std::vector<double> added;
    // Subtracts within each round before taking the median: 140 us against socat's 120 adds 20 us,
    // inside the goal of 25. Only securevnc is held to this goal; the plain relay's difference is
    // just printed.
    for (std::size_t i = 0; i < measured[1].figures.size(); ++i)
        added.push_back(measured[1].figures[i] - measured[0].figures[i]);
    std::printf("round trips of one byte, %d a round (median microseconds):\n", trips);
    for (const Chain& chain : measured) {
        std::vector<double> differences;
        // The socat chain is compared with itself here, so its own row shows +0.
        for (std::size_t i = 0; i < chain.figures.size(); ++i)
            differences.push_back(chain.figures[i] - measured[0].figures[i]);
        std::printf("  %-42s %8.0f  (added: %+.0f)\n", chain.label, median(chain.figures), median(differences));
    }
    const double added_trip = median(added);

    std::printf("repeater (beside the goals; not to fall behind):\n");
    // The socat joiner comes first as the base of the ratio printed below.
    std::vector<Chain> joiners{{"socat joiner", through_socat_joiner, {}}, {"repeater, spliced", through_repeater, {}}};
    for (int round = 0; round < rounds; ++round)
        for (Chain& chain : joiners) {
            // Only the first shape, shared side to viewer, is run through these two.
            const Ends ends = shapes[0].ends();
            chain.run(ends, folder);
            chain.figures.push_back(mib_per_second_of(ends.reports));
        }
    std::printf(
        "  %lld MiB from one end to the other through the repeater alone: %.0f MiB/s (%.2f of a socat joiner)\n",
        mebibytes, median(joiners[1].figures), median(ratios(joiners[1].figures, joiners[0].figures)));
    waiting_memory(waiting);

    std::printf("goals:\n");
    std::printf("  securevnc throughput at least %.1f of socat in every shape: %s (lowest %.2f)\n", enciphered_goal,
                verdict(lowest_enciphered >= enciphered_goal), lowest_enciphered);
    std::printf("  plain relay throughput at least %.1f of socat in every shape: %s (lowest %.2f)\n", plain_goal,
                verdict(lowest_plain >= plain_goal), lowest_plain);
    std::printf("  securevnc round trip at most %.0f us above socat's (median): %s (%+.0f us)\n", added_trip_goal_us,
                verdict(added_trip <= added_trip_goal_us), added_trip);
    // The status is 0 whether or not the goals are met, so a script has to read the printed
    // verdicts.
    return 0;
}
