// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Signals that ask a program to stop, as a descriptor its event loop watches beside its sockets:
// a signalfd on Linux; in the POSIX-only build a thread that waits for them and writes to a pipe.

#include "net/unique_fd.h"

#include <initializer_list>
#ifdef QUORVIN_POSIX_ONLY
#include <atomic>
#include <thread>
#endif

#include <signal.h>

namespace quorvin::service {

// Blocks the signals in the calling thread, and so in every thread started after it (create it
// before any thread), and lets them be read from a descriptor instead. Children started with
// default signals (quorvin::process::ChildSetup) get them unblocked again.
class StopSignals {
public:
    explicit StopSignals(std::initializer_list<int> signals = {SIGTERM, SIGINT});
    // Reads what has arrived, then restores the signal mask.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable once a signal has arrived, until arrived() reads it.
    int fd() const { return fd_.get(); }
    // True when a signal has arrived since the last call; does not wait.
    bool arrived();

private:
    sigset_t signals_;
    sigset_t previous_mask_;
    net::UniqueFd fd_;
#ifdef QUORVIN_POSIX_ONLY
    net::UniqueFd write_end_;
    std::atomic<bool> stopping_{false};
    std::thread waiter_;
#endif
};

// A write to a closed connection fails with EPIPE instead of ending the process.
void ignore_broken_pipes();

} // namespace quorvin::service
