// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/process_listing.h"

#include "session/platform.h"
#include "session/word_rule.h"
#include "protocol/field_text.h"
#include "session/program_start.h"
#include "support/text.h"

#include "net/unique_fd.h"
#include "process/programs.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvin::session {

using protocol::trim_spaces;
using quorvin::net::UniqueFd;
using quorvin::process::output_of;
using protocol::ascii_upper;
using support::with_trailing_slash;

namespace {

ListingScope listing_scope = ListingScope::user_processes;
// How long kill_processes waits for what it asked to end before it kills it. x11vnc removes its
// shared memory within some 50 ms of SIGTERM but then takes one to two seconds more to end, which a
// person who pressed exit must not wait for.
constexpr auto stop_grace = std::chrono::milliseconds(300);

bool parse_pid(std::string_view text, int& pid)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n')
            ++end;
        start = end + 1;
    }
    return lines;
}

// --- proc file system ---

[[noreturn]] void fail_listing(int error, const std::string& path)
{
    throw std::runtime_error("Cannot read the process list in " + path + ": " + std::strerror(error));
}

// A process that ended meanwhile, or whose files are closed to us, is left out, as ps leaves
// it out. Any other failure would make a short listing look complete, so the listing fails.
bool leaves_process_out(int error) { return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM; }

void fail_unless_left_out(int error, const std::string& proc_root, const std::string& path)
{
    if (!leaves_process_out(error))
        fail_listing(error, proc_root + "/" + path);
}

// A process's file, open, and read whole into `content`; false when the process is to be left
// out. A read that leaves room unfilled is the end: proc hands a process's file out whole when
// the room holds it, so most files take one read.
class ProcessFile {
public:
    ProcessFile(int dir_fd, const std::string& proc_root, std::string path, std::string& content)
        : fd_(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC)), proc_root_(proc_root), path_(std::move(path))
    {
        if (!fd_) {
            fail_unless_left_out(errno, proc_root_, path_);
            return;
        }
        read_ = read_whole(content);
    }

    explicit operator bool() const { return read_; }

    // The process's effective user as its folder shows it; false when the process is to be left out.
    bool owner(uid_t& uid) const
    {
        struct stat status {};
        if (::fstat(fd_.get(), &status) != 0) {
            fail_unless_left_out(errno, proc_root_, path_);
            return false;
        }
        uid = status.st_uid;
        return true;
    }

private:
    bool read_whole(std::string& content)
    {
        std::size_t size = 0;
        for (;;) {
            content.resize(std::max<std::size_t>(content.capacity(), 4096));
            const ssize_t n = ::read(fd_.get(), content.data() + size, content.size() - size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                fail_unless_left_out(errno, proc_root_, path_);
                return false;
            }
            size += static_cast<std::size_t>(n);
            if (size < content.size()) {
                content.resize(size);
                return true;
            }
            content.reserve(2 * content.size());
        }
    }

    UniqueFd fd_;
    const std::string& proc_root_;
    std::string path_;
    bool read_ = false;
};

std::string_view status_value(std::string_view status, std::string_view key)
{
    std::size_t pos = 0;
    while (pos < status.size()) {
        std::size_t end = status.find('\n', pos);
        if (end == std::string_view::npos)
            end = status.size();
        const std::string_view line = status.substr(pos, end - pos);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            std::string_view value = line.substr(key.size() + 1);
            while (!value.empty() && (value.front() == '\t' || value.front() == ' '))
                value.remove_prefix(1);
            return value;
        }
        pos = end + 1;
    }
    return {};
}

bool effective_uid_is(std::string_view status, uid_t uid)
{
    std::string_view ids = status_value(status, "Uid");
    const auto tab = ids.find('\t'); // real, effective, saved, file system
    if (tab == std::string_view::npos)
        return false;
    ids.remove_prefix(tab + 1);
    unsigned long effective = 0;
    const auto [end, ec] = std::from_chars(ids.data(), ids.data() + ids.size(), effective);
    return ec == std::errc() && end != ids.data() && effective == uid;
}

// As ps shows it: arguments joined by blanks, control characters as "?".
std::string shown_arguments(std::string cmdline)
{
    while (!cmdline.empty() && cmdline.back() == '\0')
        cmdline.pop_back();
    for (char& c : cmdline) {
        if (c == '\0')
            c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return cmdline;
}

// A process without arguments (a zombie, a kernel thread) shows as its name in brackets.
std::string shown_name(std::string_view stat)
{
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return "[]";
    std::string shown = "[" + std::string(stat.substr(open + 1, close - open - 1)) + "]";
    if (stat.substr(close).starts_with(") Z"))
        shown += " <defunct>";
    return shown;
}

// Field 9 of /proc/<pid>/stat, the process's flags, counted from after the name.
bool is_kernel_thread(std::string_view stat)
{
    constexpr unsigned long kernel_thread_flag = 0x00200000; // PF_KTHREAD
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos)
        return false;
    std::size_t at = close + 1;
    for (int field = 3; field <= 9; ++field) {
        at = stat.find(' ', at);
        if (at == std::string_view::npos)
            return false;
        ++at;
    }
    unsigned long flags = 0;
    const auto [end, ec] = std::from_chars(stat.data() + at, stat.data() + stat.size(), flags);
    return ec == std::errc() && (flags & kernel_thread_flag) != 0;
}

// The kernel's own processes, from one file: kthreadd (process 2, unless the walk runs in a
// container) and its children, the kernel threads and the helper programs the kernel starts.
// Empty when process 2 is no kernel thread or the kernel keeps no list of children.
std::vector<int> kernel_processes(int dir_fd, const std::string& proc_root, std::string& text)
{
    if (!ProcessFile(dir_fd, proc_root, "2/stat", text) || !is_kernel_thread(text) ||
        !ProcessFile(dir_fd, proc_root, "2/task/2/children", text))
        return {};
    std::vector<int> numbers{2};
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (int pid = 0; at < end; ++at) {
        const auto [next, ec] = std::from_chars(at, end, pid);
        if (ec == std::errc()) {
            numbers.push_back(pid);
            at = next;
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// One walk of a proc file system. /proc/<pid> belongs to the process's effective user, except
// for a process that is not dumpable: that one's folder belongs to root whoever runs it, and only
// its status tells. The command decides most processes, so the owner is asked only of the few
// that it does not. A filtered walk leaves out the kernel's own processes, which no filter for a
// user's programs wants, without a file of theirs read: on most machines they are half of all.
class ProcWalk {
public:
    ProcWalk(const std::string& proc_root, const CommandFilter& keep)
        : listing_(::opendir(proc_root.c_str()), ::closedir), proc_root_(proc_root), keep_(keep)
    {
        if (!listing_)
            fail_listing(errno, proc_root);
        dir_fd_ = ::dirfd(listing_.get());
        if (keep)
            left_out_ = kernel_processes(dir_fd_, proc_root, text_);
    }

    // The next process in the folder's order; false after the last.
    bool next(int& pid)
    {
        for (;;) {
            errno = 0;
            const dirent* item = ::readdir(listing_.get());
            if (!item) {
                if (errno != 0)
                    fail_listing(errno, proc_root_);
                return false;
            }
            if (parse_pid(item->d_name, pid) && !std::binary_search(left_out_.begin(), left_out_.end(), pid))
                return true;
        }
    }

    // The entry of process `pid` when the listing holds it.
    std::optional<ProcessEntry> entry_of(int pid)
    {
        ProcessEntry entry{pid, {}};
        const std::string name = std::to_string(pid);
        const ProcessFile cmdline(dir_fd_, proc_root_, name + "/cmdline", text_);
        if (!cmdline)
            return std::nullopt;
        entry.command = shown_arguments(text_);
        uid_t owner = 0;
        if (entry.command.empty()) {
            // Without arguments: a kernel thread or a zombie, listed only from our own folder.
            if (!cmdline.owner(owner) || owner != uid_ || !ProcessFile(dir_fd_, proc_root_, name + "/stat", text_))
                return std::nullopt;
            entry.command = shown_name(text_);
        }
        if ((keep_ && !keep_(entry.command)) || !cmdline.owner(owner) || (owner != uid_ && owner != 0))
            return std::nullopt;
        const bool owned = owner == uid_ && uid_ != 0;
        if (!owned && !(ProcessFile(dir_fd_, proc_root_, name + "/status", text_) && effective_uid_is(text_, uid_)))
            return std::nullopt;
        return entry;
    }

private:
    const std::unique_ptr<DIR, int (*)(DIR*)> listing_;
    const std::string& proc_root_;
    const CommandFilter& keep_;
    const uid_t uid_ = ::geteuid();
    int dir_fd_ = -1;
    std::vector<int> left_out_;
    std::string text_;
};

std::vector<ProcessEntry> proc_entries(const std::string& proc_root, const CommandFilter& keep)
{
    ProcWalk walk(proc_root, keep);
    std::vector<ProcessEntry> entries;
    for (int pid = 0; walk.next(pid);) {
        if (auto entry = walk.entry_of(pid))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

// --- listing scope ---

std::map<int, int> parent_of_each_process()
{
    std::map<int, int> parents;
    for (const auto& line : split_lines(output_of("ps", {"-xo", "pid=,ppid="}))) {
        const std::string fields = trim_spaces(line);
        const auto blank = fields.find(' ');
        int pid = 0;
        int parent = 0;
        if (blank != std::string::npos && parse_pid(fields.substr(0, blank), pid) &&
            parse_pid(trim_spaces(fields.substr(blank + 1)), parent))
            parents[pid] = parent;
    }
    return parents;
}

std::set<int> own_descendants()
{
    const auto parents = parent_of_each_process();
    std::set<int> found;
    std::vector<int> frontier{static_cast<int>(::getpid())};
    while (!frontier.empty()) {
        const int parent = frontier.back();
        frontier.pop_back();
        for (const auto& [pid, ppid] : parents) {
            if (ppid == parent && found.insert(pid).second)
                frontier.push_back(pid);
        }
    }
    return found;
}

std::vector<ProcessEntry> matching_entries(const std::string& name, const std::string& filter)
{
    return list_processes([&](const std::string& command) { return command_matches(command, name, filter); });
}

} // namespace

std::vector<ProcessEntry> parse_process_listing(const std::string& ps_output)
{
    std::vector<ProcessEntry> entries;
    const std::vector<std::string> lines = split_lines(ps_output);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string line = trim_spaces(lines[i]);
        const auto blank = line.find(' ');
        ProcessEntry entry;
        if (!parse_pid(std::string_view(line).substr(0, blank), entry.pid))
            continue;
        if (blank != std::string::npos)
            entry.command = line.substr(blank + 1);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<ProcessEntry> list_processes_with_ps(const CommandFilter& keep)
{
    reap_finished_children();
    std::vector<ProcessEntry> entries = parse_process_listing(output_of("ps", {"-xo", "pid,command"}));
    if (keep)
        std::erase_if(entries, [&](const ProcessEntry& e) { return !keep(e.command); });
    return entries;
}

std::vector<ProcessEntry> list_processes_from_proc(const std::string& proc_root, const CommandFilter& keep)
{
    reap_finished_children();
    return proc_entries(proc_root, keep);
}

bool any_process_from_proc(const std::string& proc_root, const CommandFilter& keep)
{
    reap_finished_children();
    ProcWalk walk(proc_root, keep);
    std::vector<int> pids;
    for (int pid = 0; walk.next(pid);)
        pids.push_back(pid);
    // The session's programs are among the newest processes; a match anywhere answers.
    std::sort(pids.begin(), pids.end(), std::greater<>());
    return std::any_of(pids.begin(), pids.end(), [&](int pid) { return walk.entry_of(pid).has_value(); });
}

std::vector<ProcessEntry> list_processes(const CommandFilter& keep)
{
    std::vector<ProcessEntry> entries = platform_process_listing(keep);
    if (listing_scope == ListingScope::own_descendants) {
        const std::set<int> descendants = own_descendants();
        std::erase_if(entries, [&](const ProcessEntry& e) { return !descendants.contains(e.pid); });
    }
    return entries;
}

bool command_matches(const std::string& command, const std::string& name, const std::string& filter)
{
    if (name.empty())
        return false;
    const std::string upper_command = ascii_upper(command);
    if (upper_command.find(ascii_upper(name)) == std::string::npos)
        return false;
    return filter.empty() || upper_command.find(ascii_upper(filter)) != std::string::npos;
}

bool process_running(const std::string& name, const std::string& filter)
{
    if (listing_scope == ListingScope::own_descendants)
        return !matching_entries(name, filter).empty();
    return platform_process_running([&](const std::string& command) { return command_matches(command, name, filter); });
}

int find_process(const std::string& name, const std::string& filter)
{
    const auto matches = matching_entries(name, filter);
    return matches.empty() ? 0 : matches.back().pid;
}

// SIGTERM first, and SIGKILL only for what is still there after a short wait: a server killed
// outright leaves its System V shared memory behind (x11vnc's screen images, megabytes a session),
// which nothing frees until the machine restarts.
void kill_processes(const std::string& name, const std::string& filter)
{
    std::vector<ProcessEntry> asked;
    for (const auto& entry : matching_entries(name, filter)) {
        // 0 and negative numbers would signal whole process groups.
        if (entry.pid > 0 && ::kill(static_cast<pid_t>(entry.pid), SIGTERM) == 0)
            asked.push_back(entry);
    }
    const auto deadline = std::chrono::steady_clock::now() + stop_grace;
    while (!asked.empty()) {
        // The same number under the same command: a zombie shows another, a new process too.
        const auto listed = matching_entries(name, filter);
        std::erase_if(
            asked, [&](const ProcessEntry& e) { return std::find(listed.begin(), listed.end(), e) == listed.end(); });
        if (asked.empty() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& entry : asked)
        ::kill(static_cast<pid_t>(entry.pid), SIGKILL);
    reap_finished_children();
}

void set_listing_scope(ListingScope scope) { listing_scope = scope; }

} // namespace quorvin::session
