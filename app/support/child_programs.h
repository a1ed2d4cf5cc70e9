#pragma once
// Starting programs without a shell, for the tool's process control and host identity.

#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

// Owns one file descriptor.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    void reset();

private:
    int fd_;
};

// A name with a "/" is the file itself; a bare name is looked up in the PATH directories in order.
std::optional<std::string> locate_program(const std::string& program);
// As locate_program; throws std::runtime_error when nothing is found.
std::string program_file(const std::string& program);

// argv[0] is the program as it was named; the environment, directory and streams are inherited
// unless `actions` says otherwise. Throws std::runtime_error when it cannot be started.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& arguments,
                    const posix_spawn_file_actions_t* actions = nullptr);
void wait_for_end(pid_t pid);

// Runs the program to its end and returns its whole standard output (standard error is inherited).
// Throws std::runtime_error when the output cannot be read to its end.
std::string output_of(const std::string& program, const std::vector<std::string>& arguments);
// What the descriptor gives until its end; throws std::runtime_error on a read error, so that
// part of an output never passes for the whole.
std::string read_to_end(int fd);
