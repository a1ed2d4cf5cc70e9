// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/process_listing.h"
#include "session/program_start.h"
#include "session_test_support.h"

#include "net/unique_fd.h"
#include "process/programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvin::session;

extern char** environ;

namespace {

using quorvin::net::UniqueFd;
using quorvin::process::read_to_end;
using Words = std::vector<std::string>;

TEST(ProcessListing, ParsesPsOutput)
{
    struct Case {
        std::string output;
        std::vector<ProcessEntry> entries;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"  PID COMMAND\n", {}},
        {"    1 header that looks like an entry\n   12 /bin/a b\n", {{12, "/bin/a b"}}},
        {"  PID COMMAND\r\n   12 /bin/a\r\n  345 /bin/b -x\r\n", {{12, "/bin/a"}, {345, "/bin/b -x"}}},
        {"  PID COMMAND\r   12 /bin/a\r\r  13 /bin/c", {{12, "/bin/a"}, {13, "/bin/c"}}},
        {"  PID COMMAND\nnot a number\n  -5 /bin/neg\n99999999999 big\n12x y\n   7 /bin/ok\n", {{7, "/bin/ok"}}},
        {"  PID COMMAND\n   42\n", {{42, ""}}},
        {"  PID COMMAND\n   42 /a  b \n", {{42, "/a  b"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_process_listing(c.output), c.entries) << c.output;
}

TEST(ProcessMatching, ByTable)
{
    struct Case {
        std::string command;
        std::string name;
        std::string filter;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"/opt/ssvnc/X11VNC -ultradsm", "x11vnc", "ultradsm", true},
        {"/opt/ssvnc/x11vnc -nopw", "x11vnc", "ultradsm", false},
        {"/opt/ssvnc/x11vnc -nopw", "x11vnc", "", true},
        {"/home/me/x11stuff/Xserver -nolisten tcp", "X11", "-nolisten", true},
        {"/usr/bin/Xvfb :1 -nolisten tcp", "X11", "-nolisten", false},
        {"/usr/bin/anything", "", "", false},
        {"/usr/bin/anything", "", "any", false},
        {"helper -id 123456789 -cmd x", "ultra", "-id 123456789", false},
        {"/a/ultravnc_dsm_helper securevnc -id 123456789 -cmd x", "ULTRA", "-ID 123456789", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_matches(c.command, c.name, c.filter), c.matches) << c.command << " / " << c.name;
}

// A child started behind the module's back: it must be left for its own parent to collect.
pid_t spawn_unknown_child(const Words& words)
{
    std::vector<char*> argv;
    for (const auto& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

TEST(ProcessListing, BothListersGiveTheSameEntriesForOwnChildren)
{
    TempFolder folder{"lister folder"};
    const std::string a = folder.path() + "/alpha";
    const std::string b = folder.path() + "/beta";
    write_recorder(a, Recorder::stays);
    write_recorder(b, Recorder::stays);
    const int pid_a = run_program_with_list(folder.path(), "alpha", {"one", "two words", "", "tab\there"}, false);
    const int pid_b = run_program(folder.path(), "beta", "-x 'quoted arg'", false);
    const pid_t zombie = spawn_unknown_child({"true"});
    ASSERT_FALSE(recorded_argv(a).empty());
    ASSERT_FALSE(recorded_argv(b).empty());
    ASSERT_TRUE(eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return state == "Z";
    }));

    auto by_pid = [](const std::vector<ProcessEntry>& entries) {
        std::map<int, std::string> m;
        for (const auto& e : entries)
            m[e.pid] = e.command;
        return m;
    };
    // The walk between two runs of ps: a process that both runs show unchanged lived through the
    // walk, so the walk must show it as ps does. Each ps sees itself, and processes come, go or
    // start another program meanwhile (builds share this machine): only what stays is compared.
    const auto before = by_pid(list_processes_with_ps());
    const auto from_proc = by_pid(list_processes_from_proc());
    const auto from_ps = by_pid(list_processes_with_ps());
    for (const int pid : {pid_a, pid_b, static_cast<int>(zombie), static_cast<int>(::getpid())}) {
        ASSERT_TRUE(from_ps.contains(pid)) << pid;
        ASSERT_TRUE(from_proc.contains(pid)) << pid;
        EXPECT_EQ(from_proc.at(pid), from_ps.at(pid));
    }
    EXPECT_EQ(from_proc.at(pid_a), "/bin/sh " + a + " one two words  tab?here");
    EXPECT_EQ(from_proc.at(zombie), "[true] <defunct>");
    EXPECT_TRUE(::waitpid(zombie, nullptr, WNOHANG) == zombie) << "the module reaped a child it did not start";

    // Kernel threads rename themselves as they take work and may take their first name back; a
    // program may as well, rarely: one in twenty may differ, the test's own children not at all.
    const auto kernel_thread = [](const std::string& command) {
        return command.starts_with("[") && command.ends_with("]");
    };
    std::size_t stayed = 0;
    std::string differing;
    for (const auto& [pid, command] : before) {
        const auto after = from_ps.find(pid);
        if (after == from_ps.end() || after->second != command || kernel_thread(command))
            continue;
        ++stayed;
        const auto walked = from_proc.find(pid);
        if (walked == from_proc.end() || walked->second != command)
            differing += std::to_string(pid) + " ps: " + command +
                         "; walk: " + (walked == from_proc.end() ? "(none)" : walked->second) + "\n";
    }
    EXPECT_LE(std::count(differing.begin(), differing.end(), '\n') * 20, std::max<std::size_t>(stayed, 20))
        << differing;
    EXPECT_GE(stayed, 4u) << "the test's own processes stay";

    tell_to_end(a);
    tell_to_end(b);
}

// A container has few processes, so each one that only one listing can see weighs more there.
TEST(ProcessListing, BothListersAgreeInASmallProcessNamespace)
{
    Words unshare = {"--pid", "--fork", "--mount-proc"};
    if (::geteuid() != 0)
        unshare.insert(unshare.begin(), "--map-root-user");
    const auto inside = [&](Words command) {
        command.insert(command.begin(), unshare.begin(), unshare.end());
        try {
            return quorvin::process::output_of("unshare", command);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    if (const std::string probe = inside({"echo", "inside"}); probe != "inside\n")
        GTEST_SKIP() << "no process namespace can be made here: " << probe;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string output =
        inside({self, "--gtest_filter=ProcessListing.BothListersGiveTheSameEntriesForOwnChildren"});
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Leaves this process exactly `spare` free descriptors while it lives.
class SpareDescriptors {
public:
    explicit SpareDescriptors(int spare)
    {
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        fillers_.push_back(null_fd);
        int highest = null_fd;
        for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(item.path().filename().string()));
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 0)) >= 0;)
            fillers_.push_back(fd);
        for (int i = 0; i < spare; ++i) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~SpareDescriptors()
    {
        for (const int fd : fillers_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    SpareDescriptors(const SpareDescriptors&) = delete;
    SpareDescriptors& operator=(const SpareDescriptors&) = delete;

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

bool lists_pid(const std::vector<ProcessEntry>& entries, int pid)
{
    return std::any_of(entries.begin(), entries.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
}

// A short listing must never pass for the whole one: the session watch would take a live
// session for ended.
TEST(FailedListing, NoDescriptorForTheProcessFilesFailsTheProcWalk)
{
    {
        const SpareDescriptors spare(1); // for the folder, none for the files in it
        EXPECT_THROW(list_processes_from_proc(), std::runtime_error);
    }
    EXPECT_TRUE(lists_pid(list_processes_from_proc(), static_cast<int>(::getpid())));
}

// A proc file system of the test's own making: a folder for each process, its files in it.
class FakeProc {
public:
    const std::string& path() const { return folder_.path(); }
    // A process of this user; `stat` only where the walk is to read it.
    void add(const std::string& pid, const std::string& cmdline, const std::string& stat = {}) const
    {
        const std::string uid = std::to_string(::geteuid());
        write(pid + "/cmdline", cmdline);
        write(pid + "/status", "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n");
        if (!stat.empty())
            write(pid + "/stat", stat);
    }
    void write(const std::string& file, const std::string& content) const
    {
        write_text_file(path() + "/" + file, content);
    }
    std::vector<ProcessEntry> list(const CommandFilter& keep = {}) const
    {
        auto entries = list_processes_from_proc(path(), keep);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
        return entries;
    }

private:
    TempFolder folder_{"proc"};
};

TEST(FailedListing, AProcessFileThatCannotBeReadFailsTheWalkAnEndedProcessIsLeftOut)
{
    const FakeProc proc;
    proc.add("100", std::string("/bin/first\0-x\0", 14));
    proc.add("300", std::string("/bin/third\0", 11));
    std::filesystem::create_directory(proc.path() + "/200"); // ended between the folder's listing and its files
    EXPECT_EQ(proc.list(), (std::vector<ProcessEntry>{{100, "/bin/first -x"}, {300, "/bin/third"}}));

    std::filesystem::create_directories(proc.path() + "/400/cmdline"); // reading it fails (a folder)
    EXPECT_THROW(list_processes_from_proc(proc.path()), std::runtime_error);
    EXPECT_THROW(list_processes_from_proc(proc.path() + "/gone"), std::runtime_error);
}

// Most command lines take one read; a long one must still come whole, not cut at the first read.
TEST(ProcListing, ACommandLineOfAnyLengthIsReadWhole)
{
    const FakeProc proc;
    const std::string long_argument(300000, 'a');
    proc.add("100", "/bin/long" + std::string(1, '\0') + long_argument + std::string(1, '\0') + "-last" +
                        std::string(1, '\0'));
    proc.add("101", std::string("/bin/short\0", 11));
    EXPECT_EQ(proc.list(),
              (std::vector<ProcessEntry>{{100, "/bin/long " + long_argument + " -last"}, {101, "/bin/short"}}));
}

// kthreadd and its children (a kernel thread, a helper program the kernel started) are left out of
// a filtered listing without being read, but only when process 2 is the kernel's own: in a
// container, process 2 is a program like any other.
TEST(ProcListing, AFilteredListingLeavesOutTheKernelsOwnProcessesOnlyBelowKthreadd)
{
    const std::string kernel_thread_flags = "2129984"; // PF_KTHREAD among them
    const std::string program_flags = "4194560";
    struct Case {
        const char* what;
        bool kthreadd;
        bool filtered;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"full listing", true, false, {2, 3, 4, 5}},
        {"filtered listing", true, true, {5}},
        {"filtered listing in a container", false, true, {2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        const FakeProc proc;
        if (c.kthreadd)
            proc.add("2", "", "2 (kthreadd) S 0 0 0 0 -1 " + kernel_thread_flags + " 0 0");
        else
            proc.add("2", std::string("/sbin/init\0", 11), "2 (init) S 1 2 2 0 -1 " + program_flags + " 0 0");
        proc.write("2/task/2/children", "3 4 ");
        proc.add("3", "", "3 (kworker/0:1) I 2 0 0 0 -1 " + kernel_thread_flags + " 0 0");
        proc.add("4", std::string("/sbin/modprobe\0-q\0", 18));
        proc.add("5", std::string("/bin/x11vnc\0-rfbport\0"
                                  "0\0",
                                  23));
        std::vector<int> listed;
        for (const auto& entry :
             proc.list(c.filtered ? CommandFilter([](const std::string&) { return true; }) : nullptr))
            listed.push_back(entry.pid);
        EXPECT_EQ(listed, c.expected) << c.what;
    }
}

// The watch's question: is any process holding the words? Newest processes are read first and the
// first match answers; without one, every process is read, and one that cannot be read fails it.
TEST(ProcListing, AnyProcessAnswersAtTheFirstMatchAndReadsAllWithoutOne)
{
    const auto holds_words = [](const std::string& command) { return command_matches(command, "x11vnc", "ultradsm"); };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> processes; // number and command line
        bool failing;                                               // a newest process that cannot be read
        std::optional<bool> expected;                               // nothing: the walk fails
    };
    const std::vector<Case> cases = {
        {"a match", {{"100", "/bin/sh"}, {"200", "/bin/x11vnc -ultradsm"}, {"300", "/bin/cat"}}, false, true},
        {"no match", {{"100", "/bin/sh"}, {"200", "/bin/x11vnc"}}, false, false},
        {"no match and a process that cannot be read", {{"100", "/bin/sh"}}, true, std::nullopt},
        {"a match newer than one that cannot be read",
         {{"100", "/bin/sh"}, {"600", "/bin/x11vnc -ultradsm"}},
         true,
         true},
    };
    for (const Case& c : cases) {
        const FakeProc proc;
        for (const auto& [pid, command] : c.processes) {
            std::string cmdline = command + ' ';
            std::replace(cmdline.begin(), cmdline.end(), ' ', '\0');
            proc.add(pid, cmdline);
        }
        if (c.failing)
            std::filesystem::create_directories(proc.path() + "/500/cmdline");
        if (c.expected)
            EXPECT_EQ(any_process_from_proc(proc.path(), holds_words), *c.expected) << c.what;
        else
            EXPECT_THROW(any_process_from_proc(proc.path(), holds_words), std::runtime_error) << c.what;
    }
}

TEST(FailedListing, AProgramOutputCutByAReadErrorIsNotTakenForTheWhole)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const UniqueFd reader(ends[0]);
    const UniqueFd writer(ends[1]);
    const std::string part = "  PID COMMAND\n   12 /bin/a\n";
    ASSERT_EQ(::write(writer.get(), part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // The writer stays open: after the part, the next read fails with EAGAIN instead of ending.
    const timeval wait{0, 50 * 1000};
    ASSERT_EQ(::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    EXPECT_THROW(read_to_end(reader.get()), std::runtime_error);

    ::shutdown(writer.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(reader.get()), "");
}

class FindAndKill : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const std::string name : {"one", "two", "three"}) {
            const std::string program = folder.path() + "/probe-" + name;
            write_recorder(program, Recorder::stays);
            pids[name] = run_program(folder.path(), "probe-" + name, "QuorvinProbeWord -mark-" + name, false);
            ASSERT_FALSE(recorded_argv(program).empty());
        }
    }
    void TearDown() override { kill_processes("quorvinprobeword", ""); }

    TempFolder folder{"probes"};
    std::map<std::string, int> pids;
};

TEST_F(FindAndKill, FindsTheLastMatchInListingOrder)
{
    // Listings come in ascending process numbers, whatever order the probes were started in.
    const int listed_last = std::max({pids["one"], pids["two"], pids["three"]});
    EXPECT_EQ(find_process("QUORVINPROBEWORD", ""), listed_last);
    EXPECT_EQ(find_process("quorvinprobeword", "-MARK-TWO"), pids["two"]);
    EXPECT_EQ(find_process("quorvinprobeword", "-mark-four"), 0);
    EXPECT_EQ(find_process("", ""), 0);
}

TEST_F(FindAndKill, KillsOnlyTheMatchingProcesses)
{
    kill_processes("quorvinprobeword", "-mark-four");
    kill_processes("", "");
    kill_processes("quorvinprobeword", "-mark-two");
    EXPECT_TRUE(eventually([&] { return !is_listed(pids["two"]); }));
    EXPECT_TRUE(is_listed(pids["one"]));
    EXPECT_TRUE(is_listed(pids["three"]));

    kill_processes("QuorvinProbeWord", "");
    EXPECT_TRUE(eventually([&] { return !is_listed(pids["one"]) && !is_listed(pids["three"]); }));
    EXPECT_EQ(find_process("quorvinprobeword", ""), 0);
}

} // namespace
