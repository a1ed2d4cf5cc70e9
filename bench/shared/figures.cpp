// SPDX-License-Identifier: GPL-2.0-or-later
#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

namespace bench {

// Boils repeated measurements down to a median and a range, and reads the machine's load, CPU time
// and a process's resident memory from Linux's /proc. spread_text builds on spread_of, which
// builds on median. machine_text needs two machine_load snapshots, one from before the work and
// one from after it.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An even count takes the mean of the two middle values: sorted 1, 3, 5, 9 gives (3 + 5) / 2 =
    // 4.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Spread spread_of(const std::vector<double>& values)
{
    if (values.empty())
        return {};
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {median(values), *low, *high};
}

std::string spread_text(const std::vector<double>& values, const char* format)
{
    const auto number = [format](double value) {
        char text[48];
        std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    const Spread s = spread_of(values);
    if (values.size() <= 1)
        return number(s.median);
    return number(s.median) + " [" + number(s.low) + "-" + number(s.high) + "]";
}

MachineLoad machine_load()
{
    MachineLoad m;
    std::ifstream("/proc/loadavg") >> m.load_average;
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    // Idle and iowait are read just to reach the fields behind them.
    m.busy = user + nice + system + irq + softirq;
    m.steal = steal;
    return m;
}

std::string machine_text(const MachineLoad& start, const MachineLoad& end)
{
    // The counters only make sense as differences. Busy growing by 90 and steal by 10 gives 100,
    // so 10%; idle time is not in the base.
    const double all = (end.busy + end.steal) - (start.busy + start.steal);
    char text[160];
    std::snprintf(text, sizeof text,
                  "%u cores, load average %.1f at the start and %.1f at the end, CPU time taken by the host %.1f%%",
                  std::thread::hardware_concurrency(), start.load_average, end.load_average,
                  all > 0 ? 100 * (end.steal - start.steal) / all : 0.0);
    return text;
}

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return -1;
}

} // namespace bench
