// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A temporary folder with small recording programs: each writes its argument vector
// (program path first, one per line) to <program>.argv and, when it stays, runs
// until <program>.stop exists.

#include "eventually.h"
#include "test_files.h"

#include <chrono>
#include <string>
#include <vector>

class TempFolder {
public:
    explicit TempFolder(const std::string& leaf_name = "app");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; } // no trailing "/"

private:
    std::string root_;
    std::string path_;
};

using harness::eventually;
using harness::write_program_file;
using harness::write_text_file;

enum class Recorder { exits, stays };
void write_recorder(const std::string& program_path, Recorder kind);
bool file_exists(const std::string& path);

// The recorded argument vector; empty when none was written within the timeout.
std::vector<std::string> recorded_argv(const std::string& program_path,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
void tell_to_end(const std::string& program_path);

bool is_listed(int pid);
