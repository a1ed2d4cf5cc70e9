// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the benchmarks print of repeated runs: the median, the runs' range, and how busy the
// machine was while they ran.

#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// 0 for no values.
double median(std::vector<double> values);

struct Spread {
    double median = 0, low = 0, high = 0;
};
Spread spread_of(const std::vector<double>& values);

// "median [lowest-highest]", each number printed with `format` (a printf format of one double);
// the figure alone for a single run.
std::string spread_text(const std::vector<double>& values, const char* format);

// The resident memory of a process, in KiB; -1 when it cannot be read.
long resident_kib(pid_t pid);

// The one-minute load average and the CPU time of all cores (in jiffies) so far, busy and
// taken by the host (steal).
struct MachineLoad {
    double load_average = 0;
    double busy = 0, steal = 0;
};
MachineLoad machine_load();

// "N cores, load average A at the start and B at the end, CPU time taken by the host C%".
std::string machine_text(const MachineLoad& start, const MachineLoad& end);

} // namespace bench
