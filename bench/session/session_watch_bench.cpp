// SPDX-License-Identifier: GPL-2.0-or-later
// CPU cost of one session-watch tick: whether a process holds the session words, while a stand-in
// for the session's program holds them and once it has gone (the walk then reads every process).
// Measured as root and as an ordinary user (nobody) when started as root, else as the user that
// starts it. Listing with ps counts the CPU of the ps process too. Prints figures and whether the
// goal is met; asserts nothing.
//
// Usage: session_watch_bench [TICKS]

#include "session/process_listing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <grp.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace quorvin::session;

constexpr double tick_goal_ms = 1.0;
constexpr uid_t ordinary_user = 65534; // nobody

double cpu_ms(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double total_cpu_ms() { return cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN); }

struct Figure {
    double ms = 0;
    std::size_t entries = 0;
};

Figure measure(int rounds, const std::function<std::size_t()>& list)
{
    Figure figure;
    const double start = total_cpu_ms();
    for (int i = 0; i < rounds; ++i)
        figure.entries = list();
    figure.ms = (total_cpu_ms() - start) / rounds;
    return figure;
}

bool session_words(const std::string& command) { return command_matches(command, "x11vnc", "ultradsm"); }

// The least a walk of /proc can read: each process's command line, once.
std::size_t read_every_command_line()
{
    DIR* dir = opendir("/proc");
    std::size_t processes = 0;
    char buffer[65536];
    while (const dirent* item = readdir(dir)) {
        if (item->d_name[0] < '1' || item->d_name[0] > '9')
            continue;
        const int fd = openat(dirfd(dir), (std::string(item->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        processes += read(fd, buffer, sizeof buffer) >= 0;
        close(fd);
    }
    closedir(dir);
    return processes;
}

// A process of this user whose command line holds the session words, as the session's x11vnc would.
pid_t start_stand_in()
{
    const pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that its sleep ends with it; no stream of the benchmark's kept open.
        setpgid(0, 0);
        const int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null_fd, fd);
        execl("/bin/sh", "sh", "-c", "sleep 600; true", "x11vnc", "-ultradsm", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pid;
}

void print(const char* label, const Figure& figure)
{
    std::printf("    %-44s %7.3f ms CPU  (%zu entries)\n", label, figure.ms, figure.entries);
}

struct Ticks {
    double running_ms = 0; // while the stand-in holds the words: the walk stops at it
    double ended_ms = 0;   // without it: the whole walk
};

// Prints this process's figures and returns the ticks'.
Ticks measure_as_this_user(int ticks)
{
    const auto tick = [] { return static_cast<std::size_t>(process_running("x11vnc", "ultradsm")); };
    const pid_t stand_in = start_stand_in();
    const Figure running = measure(ticks, tick);
    kill(-stand_in, SIGKILL);
    waitpid(stand_in, nullptr, 0);
    const Figure ended = measure(ticks, tick);
    print("tick while the session runs", running);
    print("tick once it has ended (the whole walk)", ended);
    print("the same with ps",
          measure(std::max(1, ticks / 20), [] { return list_processes_with_ps(session_words).size(); }));
    print("full listing, /proc", measure(std::max(1, ticks / 2), [] { return list_processes_from_proc().size(); }));
    print("reading every command line once", measure(ticks, read_every_command_line));
    return {running.ms, ended.ms};
}

// In a child that runs as the ordinary user; the ticks' figures come back through a pipe.
std::optional<Ticks> measure_as_ordinary_user(int ticks)
{
    int ends[2];
    if (pipe(ends) != 0)
        return std::nullopt;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        if (setgroups(0, nullptr) != 0 || setgid(ordinary_user) != 0 || setuid(ordinary_user) != 0)
            _exit(1);
        const Ticks figures = measure_as_this_user(ticks);
        std::fflush(stdout);
        [[maybe_unused]] const auto written = write(ends[1], &figures, sizeof figures);
        _exit(0);
    }
    close(ends[1]);
    Ticks figures;
    const bool read_all = read(ends[0], &figures, sizeof figures) == sizeof figures;
    close(ends[0]);
    waitpid(child, nullptr, 0);
    return read_all ? std::optional(figures) : std::nullopt;
}

void print_goal(const char* what, double root_ms, std::optional<double> ordinary_ms)
{
    const bool met = root_ms <= tick_goal_ms && (!ordinary_ms || *ordinary_ms <= tick_goal_ms);
    std::printf("  %-40s %s (%.3f ms", what, met ? "met" : "NOT met", root_ms);
    if (ordinary_ms)
        std::printf(" and %.3f ms", *ordinary_ms);
    std::printf(")\n");
}

} // namespace

int main(int argc, char** argv)
{
    const int ticks = std::max(1, argc > 1 ? std::atoi(argv[1]) : 2000);
    std::printf("%u cores, %zu processes; a tick asks whether a process holds \"x11vnc\" and \"ultradsm\"\n",
                std::thread::hardware_concurrency(), read_every_command_line());
    const uid_t uid = geteuid();
    std::printf("  as %s (uid %u):\n", uid == 0 ? "root" : "this user", static_cast<unsigned>(uid));
    const Ticks own = measure_as_this_user(ticks);
    std::optional<Ticks> ordinary;
    if (uid == 0) {
        std::printf("  as an ordinary user (uid %u):\n", static_cast<unsigned>(ordinary_user));
        ordinary = measure_as_ordinary_user(ticks);
        if (!ordinary)
            std::printf("    not measured: the ordinary user's run failed\n");
    }
    std::printf("goal: a tick at most %.0f ms of CPU, %s:\n", tick_goal_ms,
                uid == 0 ? "as root and as an ordinary user" : "as this user (root not measured)");
    const auto of_ordinary = [&](double Ticks::*figure) {
        return ordinary ? std::optional((*ordinary).*figure) : std::nullopt;
    };
    print_goal("while the session runs", own.running_ms, of_ordinary(&Ticks::running_ms));
    print_goal("once it has ended (the whole walk)", own.ended_ms, of_ordinary(&Ticks::ended_ms));
}
