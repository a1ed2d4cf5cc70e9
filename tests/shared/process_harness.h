// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Real processes for the tests: started programs, the repeater on loopback, the built programs.
// With it come the rest of the harness: waits, files, the process tree and loopback sockets.

#include "eventually.h"
#include "loopback.h"
#include "process_tree.h"
#include "protocol/id_block.h"
#include "test_files.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

// A started program whose standard error goes to a file; killed with its group on destruction.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {},
            const std::string& stderr_path = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status, or nothing while it still runs after `timeout`. -1 for a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    void signal(int number);
    std::string error_output() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string stderr_path_;
};

using quorvin::protocol::id_block;
std::string pattern_bytes(std::size_t size, unsigned seed);

// The repeater binary on loopback with ports the system picks.
class RepeaterProcess {
public:
    explicit RepeaterProcess(const std::vector<std::string>& flags = {}, const std::string& host = "127.0.0.1");
    std::uint16_t viewer_port() const { return viewer_port_; }
    std::uint16_t server_port() const { return server_port_; }
    Process& process() { return *process_; }
    std::string log() const { return process_->error_output(); }

private:
    std::string folder_;
    std::unique_ptr<Process> process_;
    std::uint16_t viewer_port_ = 0, server_port_ = 0;
};

std::string bin_path(const std::string& name);
std::string tunnel_peer_path();

} // namespace harness
