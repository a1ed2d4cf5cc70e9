// CPU cost of one session-watch tick: one listing of the processes that hold the
// session words. Listing with ps counts the CPU of the ps process too.

#include "session/process_control.h"

#include <cstdio>
#include <functional>

#include <sys/resource.h>

namespace {

using namespace quorvin::session;

double cpu_ms(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double total_cpu_ms() { return cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN); }

void measure(const char* label, int rounds, const std::function<std::vector<ProcessEntry>()>& list)
{
    std::size_t entries = 0;
    const double start = total_cpu_ms();
    for (int i = 0; i < rounds; ++i)
        entries = list().size();
    const double per_listing = (total_cpu_ms() - start) / rounds;
    std::printf("%-20s %7.3f ms CPU a listing  (%zu entries, %d rounds)\n", label, per_listing, entries, rounds);
}

bool session_words(const std::string& command) { return command_matches(command, "x11vnc", "ultradsm"); }

} // namespace

int main()
{
    std::printf("tick: the entries holding \"x11vnc\" and \"ultradsm\" (target under 2 ms); full: every entry\n");
    measure("tick, ps", 100, [] { return list_processes_with_ps(session_words); });
    measure("tick, /proc", 2000, [] { return list_processes_from_proc("/proc", session_words); });
    measure("full listing, ps", 100, [] { return list_processes_with_ps(); });
    measure("full listing, /proc", 1000, [] { return list_processes_from_proc(); });
}
