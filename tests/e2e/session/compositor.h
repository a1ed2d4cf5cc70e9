// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A headless Wayland session (sway) of a session test, and the account its programs run as.

#include "display.h"
#include "process_harness.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// One output of a headless compositor: its size and a solid background.
struct Output {
    int width, height;
    Colour background;
};

// A headless sway session (no GPU, no input devices) with the given outputs side by side,
// named HEADLESS-1, HEADLESS-2, ... in that order. sway refuses to run as root, so when this
// process is root the session and its programs run as the account nobody (setpriv). The key
// "k" makes the compositor touch a file, so a key that reaches it can be seen.
class Compositor {
public:
    Compositor(const std::vector<Output>& outputs, bool with_xwayland, const std::string& folder);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // `argv` as a program of this session would run: as its user, with only the session's
    // environment (the runtime folder, the compositor's socket, XWayland's DISPLAY when it
    // runs, no other DISPLAY) and `extra`.
    std::vector<std::string> session_command(const std::vector<std::string>& argv,
                                             const std::map<std::string, std::string>& extra = {}) const;
    // Gives a folder (and what it holds) to the session's user.
    void hand_over(const std::string& path) const;
    uid_t user() const { return user_; }
    const std::string& runtime_dir() const { return runtime_; }
    const std::string& socket() const { return socket_; }
    const std::string& x_display() const { return x_display_; }
    std::string output_name(std::size_t index) const { return "HEADLESS-" + std::to_string(index + 1); }

    // Pixels of an output within a small distance of the colour, counted on a screenshot.
    long pixels_near(Colour colour, std::size_t output = 0) const;
    void save_png(const std::string& path, std::size_t output = 0) const;
    void set_background(Colour colour, std::size_t output = 0) const;
    bool key_reached(const std::string& key) const;
    // The compositor's own view of its windows (swaymsg -t get_tree).
    std::string window_tree() const;
    std::string log() const { return server_->error_output(); }

private:
    std::string ipc_socket() const;
    int swaymsg(const std::string& arguments) const;

    std::vector<Output> outputs_;
    std::string folder_, runtime_, home_, socket_, x_display_;
    uid_t user_;
    std::unique_ptr<harness::Process> server_;
};

// The account a desktop session of a test runs as: this process's, or nobody when it is root
// (sway and XWayland refuse root, and GNOME's session bus lets in only its own user).
uid_t session_user_id();
gid_t session_group_id(uid_t user);
// `argv` as `user`, unless this process is that user already.
std::vector<std::string> as_user(uid_t user, std::vector<std::string> argv);
// Gives a folder (and what it holds) to `user`.
void hand_over(uid_t user, const std::string& path);

// A headless compositor can run here (sway and its helpers are installed).
bool compositor_available();
// Processes of `user` whose command line holds `word`, as "pid command" lines.
std::vector<std::string> processes_of(uid_t user, const std::string& word);

} // namespace e2e
