// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_rig.h"

#include "protocol/line_cipher.h"
#include "broker_fixture.h"
#include "protocol/messages.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

using namespace harness;
namespace fs = std::filesystem;
namespace protocol = quorvin::protocol;
namespace names = quorvin::protocol::message_name;

namespace {

// The broker's port also stands as text in the listen line that Services writes into broker.ini,
// so the two must change together.
constexpr int broker_port = 5555, repeater_server_port = 5500, repeater_viewer_port = 5901;

// Tries the port by binding a TCP socket to it and closes the socket at once. Nothing is reserved:
// the answer holds for the moment of the call. A listener on the wildcard address makes the port
// count as taken too.
bool port_free(const std::string& host, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

bool fixed_ports_free(const std::string& host)
{
    // An address is of use only with all three ports free, so the first one taken settles the
    // matter.
    for (const int port : {broker_port, repeater_server_port, repeater_viewer_port})
        if (!port_free(host, port))
            return false;
    return true;
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool write_id_map(const char* file, const std::string& text)
{
    const int fd = open(file, O_WRONLY);
    if (fd < 0)
        return false;
    // The kernel takes an id map in a single write and only once per namespace, so a short write
    // counts as a failure and is not continued.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// A network of this process and its children alone: a loopback interface with every port free.
bool enter_own_network()
{
    // With enough rights a network namespace can be had directly, and the process keeps its user
    // ids. The new loopback interface starts down and must be brought up before anything can bind
    // to it.
    if (unshare(CLONE_NEWNET) == 0)
        return loopback_up();
    // The ids are read before the unshare, because inside a new user namespace without a map they
    // read as the overflow id.
    const auto uid = getuid(), gid = getgid();
    // Without those rights, a user namespace made in the same call grants them over the new
    // network. The kernel refuses this to a process with several threads, so it must come before
    // any thread is started.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // An unprivileged process may write gid_map only after setgroups is denied, so this comes
    // first. The maps then cover one id each: for uid 1000 the line is "0 1000 1", which makes
    // that user 0 inside.
    write_id_map("/proc/self/setgroups", "deny");
    return write_id_map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_id_map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") && loopback_up();
}

::Display* open_x(const std::string& name)
{
    ::Display* x = XOpenDisplay(name.c_str());
    if (!x)
        throw std::runtime_error("cannot open display " + name);
    return x;
}

// Packs the channels as 0xRRGGBB, the layout pixels_near takes apart again: red 0xff, green 0,
// blue 0 gives 0xff0000.
unsigned long pixel_of(Colour c) { return (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b; }

// One line of the broker's reply, deciphered; empty when none comes in time.
class ProbeClient {
public:
    ProbeClient(const std::string& host, const ToolKeys& keys) : keys_(keys), key_(random_key())
    {
        fd_ = connect_loopback(broker_port, host);
        if (fd_ < 0)
            throw std::runtime_error("cannot reach the broker at " + host);
        // The line that carries the new session key goes out under the default key, as the broker
        // cannot know key_ yet. Everything sent or read after it uses key_.
        send_all(fd_, tool_wire_line(session_key_message(key_, keys_.public_key_pem), keys_.default_key, keys_.cipher));
    }
    ~ProbeClient() { close(fd_); }
    void send(const std::string& message) { send_all(fd_, tool_wire_line(message, key_, keys_.cipher)); }
    std::string reply(std::chrono::milliseconds timeout)
    {
        // One deadline covers the whole line. The time left is worked out anew before each poll,
        // so a reply arriving in small pieces cannot stretch the timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (input_.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            // A closed connection and a receive error look the same to the caller as a timeout: an
            // empty reply.
            if (n <= 0)
                return {};
            input_.append(buffer, static_cast<std::size_t>(n));
        }
        std::string line = input_.substr(0, input_.find('\n'));
        // Erases the line and its newline while the size still counts a carriage return. With
        // "abc\r\nx" the line is 4 characters long, 5 are erased and "x" stays for the next reply.
        input_.erase(0, line.size() + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return crypt_text("D", line, key_, keys_.cipher);
    }

private:
    static std::string random_key()
    {
        std::string key;
        for (int i = 0; i < 32; ++i)
            key += static_cast<char>('a' + std::rand() % 26);
        return key;
    }
    ToolKeys keys_;
    std::string key_, input_;
    int fd_ = -1;
};

} // namespace

bool loopback_up()
{
    // The socket is never connected; it only gives the ioctl calls a handle on the network of this
    // process.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first and IFF_UP is added to them, so the interface keeps its
    // other flags. The second ioctl runs only if the first one worked.
    const bool up =
        ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    return up;
}

std::string private_loopback_host()
{
    // The address comes from the process id, so tests running side by side mostly get different
    // ones. Process 1234 gives 60 + 34 = 94 and 1 + 8 = 9, hence 127.94.9.9. The second number
    // stays within 60 to 209 and the third within 1 to 250.
    const int pid = static_cast<int>(getpid());
    const std::string host =
        "127." + std::to_string(60 + pid % 150) + "." + std::to_string(1 + (pid / 150) % 250) + ".9";
    if (fixed_ports_free(host))
        return host;
    if (enter_own_network() && fixed_ports_free(host))
        return host;
    return {};
}

Display::Display(int width, int height, const std::string& folder)
    : server_({width, height, folder + "/xvfb-" + std::to_string(width) + "x" + std::to_string(height) + ".log"})
{
}

void Display::paint_halves(Colour left, Colour right) const
{
    ::Display* x = open_x(name());
    const Window root = DefaultRootWindow(x);
    // The halves are drawn into a pixmap that becomes the root window's background, so the server
    // itself repaints them wherever a window has covered them.
    const Pixmap picture = XCreatePixmap(x, root, width(), height(), DefaultDepth(x, DefaultScreen(x)));
    GC gc = XCreateGC(x, picture, 0, nullptr);
    XSetForeground(x, gc, pixel_of(left));
    XFillRectangle(x, picture, gc, 0, 0, width() / 2, height());
    XSetForeground(x, gc, pixel_of(right));
    // The right half takes what the left one leaves, so an odd width has no bare column: 801
    // splits into 400 and 401.
    XFillRectangle(x, picture, gc, width() / 2, 0, width() - width() / 2, height());
    XSetWindowBackgroundPixmap(x, root, picture);
    // Setting a background does not repaint; clearing the window brings the new picture up. The
    // server keeps what it needs of the pixmap, so it can be freed right after.
    XClearWindow(x, root);
    XFreeGC(x, gc);
    XFreePixmap(x, picture);
    XCloseDisplay(x);
}

long Display::pixels_near(Colour colour) const
{
    ::Display* x = open_x(name());
    // Without an image the count stays 0, so a failed read looks like a screen without the colour.
    XImage* image = XGetImage(x, DefaultRootWindow(x), 0, 0, width(), height(), AllPlanes, ZPixmap);
    long count = 0;
    if (image) {
        // Xvfb's 24-bit screens hold 32-bit pixels; reading them directly keeps a count quick
        // enough to time a stream of pictures.
        const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
        for (int row = 0; row < height(); ++row)
            for (int column = 0; column < width(); ++column) {
                // Rows are found by bytes_per_line, as a row may be padded. The copy reads the
                // four bytes without asking anything of their alignment.
                std::uint32_t p = 0;
                if (direct)
                    std::memcpy(&p, image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line + column * 4,
                                4);
                else
                    p = static_cast<std::uint32_t>(XGetPixel(image, column, row));
                const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                // Each channel may be off by up to 39, which allows for colours changed a little
                // on their way through a viewer. A wanted 0xff accepts 216 to 255.
                count += std::abs(r - colour.r) < 40 && std::abs(g - colour.g) < 40 && std::abs(b - colour.b) < 40;
            }
        XDestroyImage(image);
    }
    XCloseDisplay(x);
    return count;
}

void Display::save_png(const std::string& path) const
{
    // The result is not looked at: a picture that cannot be taken does not fail the test by
    // itself.
    run("import -display " + name() + " -window root " + quoted(path) + " 2>/dev/null");
}

Pattern pattern_seen_on(const Display& display, Colour left, Colour right)
{
    // Takes the counts from the display as it is now, so call it once the halves are painted.
    // Counts of 0 would let shows() accept any screen.
    return {left, right, display.pixels_near(left), display.pixels_near(right)};
}

bool shows(const Display& display, const Pattern& pattern)
{
    // Nine tenths of each colour are enough, which leaves room for a pointer or a small window on
    // top. If the pattern held 240000 pixels of a colour, 216000 must be seen.
    return display.pixels_near(pattern.left) >= pattern.left_pixels * 9 / 10 &&
           display.pixels_near(pattern.right) >= pattern.right_pixels * 9 / 10;
}

namespace {

std::string hex(Colour c)
{
    // Seven characters and the closing zero fill the buffer exactly, as in "#ff0000", so each
    // channel must lie within 0 to 255.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

struct Picture {
    int width = 0, height = 0;
    std::string pixels; // RGB, row by row
};

// A binary PPM (P6, 8 bits) as grim writes it.
Picture read_ppm(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maximum = 0;
    Picture picture;
    in >> magic >> picture.width >> picture.height >> maximum;
    // One whitespace byte ends the header. It must be taken off here, or every channel after it
    // would be shifted by one byte.
    in.get();
    if (magic != "P6" || maximum != 255 || picture.width <= 0 || picture.height <= 0)
        return {};
    // The cast comes before the product, so the size is worked out in size_t and not in int.
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    in.read(picture.pixels.data(), static_cast<std::streamsize>(picture.pixels.size()));
    // A file cut short gives an empty picture, not a half-filled one, and the caller then counts
    // no pixels in it.
    if (!in)
        return {};
    return picture;
}

bool near(int value, int wanted) { return std::abs(value - wanted) < 40; }

} // namespace

// XWayland lets in only clients of its own user, and finds that user by its account.
uid_t session_user_id()
{
    // Only a test run as root changes user, to the account nobody. Any other user runs the
    // compositor under its own id, and as_user and hand_over then have nothing to do.
    if (getuid() != 0)
        return getuid();
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        throw std::runtime_error("no account nobody to run the compositor as");
    return nobody->pw_uid;
}

gid_t session_group_id(uid_t user)
{
    const passwd* account = getpwuid(user);
    // A user without an account entry falls back to the group of this process.
    return account ? account->pw_gid : getgid();
}

std::vector<std::string> as_user(uid_t user, std::vector<std::string> argv)
{
    if (getuid() == user)
        return argv;
    // The prefix stands in front of the whole command, so all of it runs as the user: {"sway"} for
    // user and group 1000 becomes setpriv --reuid=1000 --regid=1000 --clear-groups sway. Clearing
    // the groups drops those of the calling process.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                               "--regid=" + std::to_string(session_group_id(user)), "--clear-groups"});
    return argv;
}

void hand_over(uid_t user, const std::string& path)
{
    if (getuid() == user)
        return;
    // This reaches only what exists at the time of the call, so files must be written before their
    // folder is handed over.
    if (run("chown -R " + std::to_string(user) + ":" + std::to_string(session_group_id(user)) + " " + quoted(path)) !=
        0)
        throw std::runtime_error("cannot hand " + path + " to the session's user");
}

bool compositor_available()
{
    // Asked before a Compositor is built, so that a test can skip on a machine without these
    // programs instead of failing in the constructor.
    for (const char* program : {"sway", "swaybg", "swaymsg", "grim", "wayvnc", "socat", "setpriv"})
        if (!on_path(program))
            return false;
    return true;
}

Compositor::Compositor(const std::vector<Output>& outputs, bool with_xwayland, const std::string& folder)
    : outputs_(outputs),
      folder_(folder),
      runtime_(folder + "/runtime"),
      home_(folder + "/home"),
      user_(session_user_id())
{
    // The session's user must reach its files below the test's own folder.
    chmod(folder.c_str(), 0755);
    fs::create_directories(runtime_);
    fs::create_directories(home_);
    // The XDG rules want the runtime folder open to its owner alone. The mode is set while the
    // folder still belongs to this process.
    chmod(runtime_.c_str(), 0700);
    // With "force" sway starts XWayland at once instead of waiting for a first X client, so the
    // display name can be had during start-up.
    std::string config = with_xwayland ? "xwayland force\n" : "xwayland disable\n";
    // The outputs stand side by side from the left edge: after one of width 640 the next is placed
    // at 640 0.
    int left = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Output& o = outputs[i];
        config += "output " + output_name(i) + " resolution " + std::to_string(o.width) + "x" +
                  std::to_string(o.height) + " position " + std::to_string(left) + " 0 bg " + hex(o.background) +
                  " solid_color\n";
        left += o.width;
    }
    // Sway creates this file when the key k reaches it, and key_reached("k") looks for the file.
    config += "bindsym k exec touch '" + runtime_ + "/key-k'\n";
    // The name is written to a side file and then renamed in one step, so the wait below cannot
    // find a display file that is still being written.
    if (with_xwayland)
        config += "exec sh -c 'printf %s \"$DISPLAY\" > " + runtime_ + "/display.part && mv " + runtime_ +
                  "/display.part " + runtime_ + "/display'\n";
    // The order matters: the config is written while the folder is still this process's own, then
    // both folders change owner, and only then does sway start and create its sockets there.
    write_file(runtime_ + "/config", config);
    hand_over(runtime_);
    hand_over(home_);

    // `env -i` starts sway with nothing but these variables, so the display of a desktop around
    // the test cannot leak in. The headless backend and the pixman renderer need neither a screen
    // nor a graphics card, and the number of outputs matches the config.
    const std::vector<std::string> argv = {"/usr/bin/env",
                                           "-i",
                                           "PATH=/usr/bin:/bin",
                                           "HOME=" + home_,
                                           "XDG_RUNTIME_DIR=" + runtime_,
                                           "WLR_BACKENDS=headless",
                                           "WLR_RENDERER=pixman",
                                           "WLR_LIBINPUT_NO_DEVICES=1",
                                           "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs.size()),
                                           "sway",
                                           "-c",
                                           runtime_ + "/config"};
    server_ =
        std::make_unique<Process>(as_user(user_, argv), std::map<std::string, std::string>{}, folder + "/sway.log");

    const bool ready = eventually(
        [&] {
            std::error_code error;
            // The socket's name is picked by sway, so it is looked up in the folder and kept in
            // socket_, which later commands use. The lock file beside it has the same prefix and
            // is passed over.
            for (const auto& entry : fs::directory_iterator(runtime_, error)) {
                const std::string name = entry.path().filename();
                if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket())
                    socket_ = name;
            }
            // Ready means the clients' socket, the control socket for swaymsg and, with XWayland,
            // the display file are all there. Any one of them can come last.
            return !socket_.empty() && !ipc_socket().empty() && (!with_xwayland || fs::exists(runtime_ + "/display"));
        },
        20s);
    if (!ready)
        throw std::runtime_error("sway did not start:\n" + log());
    if (with_xwayland)
        x_display_ = read_text_file(runtime_ + "/display");
    // The backgrounds are drawn by a client of their own: wait until the first shows.
    if (!eventually([&] { return pixels_near(outputs.front().background) > 0; }, 20s))
        throw std::runtime_error("sway shows no background:\n" + log());
}

Compositor::~Compositor()
{
    // Sway must have ended before its socket goes. If it has removed the socket itself, the remove
    // finds nothing and does no harm.
    server_.reset();
    fs::remove(runtime_ + "/" + socket_);
}

std::vector<std::string> Compositor::session_command(const std::vector<std::string>& argv,
                                                     const std::map<std::string, std::string>& extra) const
{
    // The program gets a full environment of its own and inherits none from the test. as_user
    // wraps the result at the very end, so even `env` runs as the session's user.
    std::vector<std::string> command = {"/usr/bin/env",
                                        "-i",
                                        "PATH=/usr/bin:/bin",
                                        "HOME=" + home_,
                                        "XDG_RUNTIME_DIR=" + runtime_,
                                        "WAYLAND_DISPLAY=" + socket_,
                                        "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    if (!x_display_.empty())
        command.push_back("DISPLAY=" + x_display_);
    // A sanitizer build's programs report where the rest of the suite's do. Qt's Wayland
    // platform leaks from libraries built without frame pointers: only the slow unwinder
    // reaches the frames its suppressions name.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            command.push_back(std::string(name) + "=" + value +
                              (std::string(name) == "ASAN_OPTIONS" ? ":fast_unwind_on_malloc=0" : ""));
    // These come after the settings above, and env applies assignments in order, so an extra value
    // wins over one of the same name.
    for (const auto& [name, value] : extra)
        command.push_back(name + "=" + value);
    command.insert(command.end(), argv.begin(), argv.end());
    return as_user(user_, command);
}

void Compositor::hand_over(const std::string& path) const { e2e::hand_over(user_, path); }

std::string Compositor::ipc_socket() const
{
    // Looked up at each call and empty until sway has made the socket, which the constructor's
    // wait relies on.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtime_, error))
        if (entry.path().filename().string().starts_with("sway-ipc."))
            return entry.path();
    return {};
}

int Compositor::swaymsg(const std::string& arguments) const
{
    return run("swaymsg -s " + quoted(ipc_socket()) + " " + arguments + " >/dev/null 2>&1");
}

long Compositor::pixels_near(Colour colour, std::size_t output) const
{
    // Each output has one picture file, overwritten at every call. A failed screenshot counts as 0
    // pixels, so a caller that waits for a colour simply tries again.
    const std::string path = folder_ + "/screenshot-" + std::to_string(output) + ".ppm";
    if (run("XDG_RUNTIME_DIR=" + quoted(runtime_) + " WAYLAND_DISPLAY=" + socket_ + " grim -t ppm -o " +
            output_name(output) + " " + quoted(path) + " 2>/dev/null") != 0)
        return 0;
    const Picture picture = read_ppm(path);
    long count = 0;
    for (std::size_t i = 0; i + 2 < picture.pixels.size(); i += 3) {
        // The bytes are read as unsigned: as signed characters 0xff would be -1, far away from a
        // wanted 255.
        const auto* p = reinterpret_cast<const unsigned char*>(picture.pixels.data() + i);
        count += near(p[0], colour.r) && near(p[1], colour.g) && near(p[2], colour.b);
    }
    return count;
}

void Compositor::save_png(const std::string& path, std::size_t output) const
{
    run("XDG_RUNTIME_DIR=" + quoted(runtime_) + " WAYLAND_DISPLAY=" + socket_ + " grim -o " + output_name(output) +
        " " + quoted(path) + " 2>/dev/null");
}

void Compositor::set_background(Colour colour, std::size_t output) const
{
    // The colour is quoted because a bare # would begin a comment in the shell and cut off the
    // rest of the command.
    swaymsg("output " + output_name(output) + " bg '" + hex(colour) + "' solid_color");
}

bool Compositor::key_reached(const std::string& key) const { return fs::exists(runtime_ + "/key-" + key); }

std::string Compositor::window_tree() const
{
    return command_output("swaymsg -s " + quoted(ipc_socket()) + " -t get_tree 2>/dev/null");
}

std::vector<std::string> processes_of(uid_t user, const std::string& word)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        struct stat info {};
        // Only folders named by digits are processes. One that has ended since the listing fails
        // the stat and is passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos || stat(entry.path().c_str(), &info) != 0 ||
            info.st_uid != user)
            continue;
        std::string command = read_text_file(entry.path() / "cmdline");
        // The kernel separates the arguments by zero bytes. With spaces instead, the word looked
        // for may span several arguments and the result reads as a command line.
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(word) != std::string::npos)
            found.push_back(name + " " + command);
    }
    return found;
}

Services::Services(const std::string& host, const std::string& folder) : host_(host), keys_(development_tool_keys())
{
    // The development file is only read. The edited copy goes into the test's folder and reaches
    // the broker through --config.
    std::string config = read_text_file(std::string(QUORVIN_E2E_ETC_DIR) + "/broker.ini");
    config =
        std::regex_replace(config, std::regex("^listen = .*$", std::regex::multiline), "listen = " + host + ":5555");
    config = std::regex_replace(config, std::regex("^repeaters = .*$", std::regex::multiline), "repeaters = " + host);
    write_file(folder + "/broker.ini", config);
    broker_ = std::make_unique<Process>(
        std::vector<std::string>{bin_path("quorvin-broker"), "--config", folder + "/broker.ini"},
        std::map<std::string, std::string>{}, folder + "/broker.log");
    repeater_ =
        std::make_unique<Process>(std::vector<std::string>{bin_path("quorvin-repeater"), "--listen-address", host},
                                  std::map<std::string, std::string>{}, folder + "/repeater.log");
    wait_until_listening();
}

Services::Services(const std::string& host, const ToolKeys& keys, std::unique_ptr<harness::Process> broker,
                   std::unique_ptr<harness::Process> repeater)
    : host_(host), keys_(keys), broker_(std::move(broker)), repeater_(std::move(repeater))
{
    wait_until_listening();
}

void Services::wait_until_listening() const
{
    const bool listening = eventually(
        [&] {
            return broker_log().find("listening") != std::string::npos &&
                   repeater_log().find("listening") != std::string::npos;
        },
        10s);
    if (!listening)
        throw std::runtime_error("broker or repeater did not start:\n" + broker_log() + repeater_log());
}

void Services::set_repeater(const std::string& number, const std::string& repeater) const
{
    // The connection lives until the end of this function, so both messages travel over it and the
    // answer to the second covers the first.
    ProbeClient admin(host_, keys_);
    admin.send(
        protocol::message({names::admin_repeater_set, number, repeater.empty() ? host_ : repeater, "", "probe"}));
    admin.send(protocol::message({names::admin_connect, "1.11", "", "probe"}));
    if (admin.reply(3s).empty())
        throw std::runtime_error("the broker does not answer");
}

bool Services::knows_number(const std::string& number) const
{
    const std::string marker = "192.0.2.77";
    ProbeClient admin(host_, keys_);
    admin.send(protocol::message({names::admin_repeater_set, number, marker, "", "probe"}));
    // Lines of one connection are handled in order: the reply to this one means the set is done.
    admin.send(protocol::message({names::admin_connect, "1.11", "", "probe"}));
    if (admin.reply(3s).empty())
        throw std::runtime_error("the broker does not answer");
    // A second connection plays the user side. An empty reply holds no marker, so a timeout counts
    // as a number the broker does not know.
    ProbeClient user(host_, keys_);
    user.send(protocol::message({names::user_repeater_request, number}));
    return user.reply(3s).find(marker) != std::string::npos;
}

std::string Services::number_left_behind() const
{
    ProbeClient user(host_, keys_);
    user.send(protocol::message({names::user_connect, "1.11", "", "probe", ""}));
    std::smatch match;
    const std::string reply = user.reply(3s);
    // The first group of the form is the number itself. A reply without one is put into the
    // exception, so the failure shows what the broker said.
    if (!std::regex_search(reply, match, number_reply_form()))
        throw std::runtime_error("no number for the probe: " + reply);
    return match[1];
}

Kit::Kit(const std::string& role, const std::string& broker_host, const std::string& folder, const std::string& source)
    : role_(role), folder_(folder + "/" + role + " kit"), settings_home_(folder + "/" + role + " settings")
{
    // Without a source the built kit of this role is copied. Links stay links instead of being
    // followed. A file that already exists makes the copy throw, so a role can have only one kit
    // per folder.
    fs::copy(source.empty() ? std::string(QUORVIN_E2E_KIT_DIR) + "/" + role : source, folder_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string ini = folder_ + "/quorvin.ini";
    std::string text = read_text_file(ini);
    // Both the default and the fallback host are set to the test's broker, so a failed first try
    // does not lead the tool to another one.
    for (const char* key : {"default_broker_host", "fallback_broker_host"})
        text = std::regex_replace(text, std::regex(std::string("^") + key + " = .*$", std::regex::multiline),
                                  std::string(key) + " = " + broker_host);
    write_file(ini, text);
    // Both start methods point XDG_CONFIG_HOME at this folder, which keeps the settings of the
    // person running the tests out of play.
    fs::create_directories(settings_home_ + "/Quorvin");
    write_file(settings_home_ + "/Quorvin/settings.json", R"({"Software": {"Quorvin": {"Log": 1}}})");
}

std::unique_ptr<Process> Kit::start(const Display& display, const std::map<std::string, std::string>& environment,
                                    const std::vector<std::string>& launcher) const
{
    // No session bus unless the desktop gives one: on a display without one the toolkit starts
    // one (dbus-launch), whose watcher would stay in the program's process group after the
    // program ends.
    std::map<std::string, std::string> session{{"DISPLAY", display.name()},
                                               {"XDG_CONFIG_HOME", settings_home_},
                                               {"QT_QPA_PLATFORM", "xcb"},
                                               {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    // Assigning by name lets the caller replace a default, such as the bus address, and not only
    // add to the list.
    for (const auto& [name, value] : environment)
        session[name] = value;
    // The launcher's words come first, so it runs the tool as its own argument: {"/usr/bin/env",
    // "XDG_SESSION_TYPE=x11"} sets that variable for the tool alone.
    std::vector<std::string> argv = launcher;
    argv.push_back(folder_ + "/quorvin-instant");
    return std::make_unique<Process>(argv, session, folder_ + "/../" + role_ + ".log");
}

std::unique_ptr<Process> Kit::start(const Compositor& session, const std::vector<std::string>& launcher) const
{
    // The tool runs as the session's user and must be able to write its log and settings, so both
    // folders change owner before it starts.
    session.hand_over(folder_);
    session.hand_over(settings_home_);
    // The launcher stands before the session command, so it runs as the test's own user and with
    // the test's environment; the change to the session's user happens behind it.
    std::vector<std::string> argv = launcher;
    for (const std::string& word :
         session.session_command({folder_ + "/quorvin-instant"}, {{"XDG_CONFIG_HOME", settings_home_}}))
        argv.push_back(word);
    return std::make_unique<Process>(argv, std::map<std::string, std::string>{}, folder_ + "/../" + role_ + ".log");
}

std::string Kit::activity_log() const
{
    const std::string path = folder_ + "/log_comm.txt";
    // Before the tool has written anything there is no file, which reads as an empty log, so
    // callers can poll from the start.
    return fs::exists(path) ? read_text_file(path) : std::string();
}

void Kit::forget_activity_log() const { fs::remove(folder_ + "/log_comm.txt"); }

bool Kit::has_repeater() const
{
    // The text looked for is built by protocol::message rather than spelled out, so it follows the
    // format of the messages.
    return activity_log().find(protocol::message({names::admin_connect, protocol::reply_word::ok, ""})) !=
           std::string::npos;
}

std::string Kit::number() const
{
    std::smatch match;
    const std::string log = activity_log();
    // The first number in the log is the one returned. For a later session, forget_activity_log
    // must come first, or the old number is found again.
    if (std::regex_search(log, match, number_reply_form()))
        return match[1];
    return {};
}

// The result is the raw wait status and not the exit code: on Linux a command that exits with 1
// gives 256. Compare it with 0 only.
int run(const std::string& command) { return std::system(command.c_str()); }

bool on_path(const std::string& program) { return run("command -v " + program + " >/dev/null 2>&1") == 0; }

// Single quotes keep spaces and `$` from the shell, as in the folder "user kit". The text itself
// must hold no single quote, which would end the quoting.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string command_output(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        // A line longer than the buffer comes in several pieces, which the appending joins again.
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        pclose(pipe);
    }
    // Trailing line ends are dropped as the shell's own command substitution does, so a single
    // value can be used as it is.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

std::string tool_window(const Display& display)
{
    const std::string found = command_output("DISPLAY=" + display.name() +
                                             " xdotool search --onlyvisible --name 'Instant connect' 2>/dev/null");
    // xdotool prints one window id per line, and the first is taken. With no window the text is
    // empty and so is the result.
    return found.substr(0, found.find('\n'));
}

std::string admin_window(const Display& display) { return tool_window(display); }

bool text_reader_available() { return on_path("tesseract") && on_path("convert"); }

namespace {

std::string one_line(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }, ' ');
    std::string collapsed;
    // A space is kept only after a character that is not one, so runs shrink and leading ones
    // vanish: "  12\n\n 34 " ends as "12 34" once the last space is removed below.
    for (const char c : text)
        if (c != ' ' || (!collapsed.empty() && collapsed.back() != ' '))
            collapsed += c;
    while (!collapsed.empty() && collapsed.back() == ' ')
        collapsed.pop_back();
    return collapsed;
}

// Enlarged and grey; inverted too where light letters must read as well as dark ones.
std::string read_picture(const std::string& png, const std::string& reader_options, bool both_tones)
{
    std::string text;
    for (const char* tone : {"", "-negate"}) {
        if (*tone && !both_tones)
            break;
        const std::string prepared = png + (*tone ? ".negated.png" : ".plain.png");
        // A failed conversion skips this tone only, so the other can still give text. The prepared
        // pictures stay beside the original.
        if (run("convert " + quoted(png) + " -resize 300% " + tone + " -colorspace Gray " + quoted(prepared) +
                " 2>/dev/null") != 0)
            continue;
        text += " " + command_output("tesseract " + quoted(prepared) + " - " + reader_options + " 2>/dev/null");
    }
    return one_line(text);
}

} // namespace

// Both tones are read, so words legible in each appear twice. Search the result for a text rather
// than comparing it as a whole.
std::string text_in_picture(const std::string& png) { return read_picture(png, "", true); }

std::string window_text(const Display& display, const std::string& window, const std::string& png)
{
    // A window gone in the meantime turns import into waiting for a click: the time limit ends that.
    if (run("timeout 10 import -display " + display.name() + " -window " + window + " " + quoted(png) +
            " 2>/dev/null") != 0)
        return {};
    return text_in_picture(png);
}

std::string number_in_window(const Display& display, const std::string& window, const std::string& png)
{
    // The number field's place in the window, as the window is laid out.
    if (run("timeout 10 import -display " + display.name() + " -window " + window + " -crop 112x24+192+132 " +
            quoted(png) + " 2>/dev/null") != 0)
        return {};
    std::string digits;
    // The picture is read as a single line made of digits. The filter then drops the spaces
    // between groups: "123 456 789" gives "123456789".
    for (const char c : read_picture(png, "--psm 7 -c tessedit_char_whitelist=0123456789", false))
        if (std::isdigit(static_cast<unsigned char>(c)))
            digits += c;
    return digits;
}

std::string guide_picture(const std::string& name)
{
    const char* folder = std::getenv("QUORVIN_GUIDE_PICTURES");
    // A variable that is unset or empty gives an empty path, which tells the caller that no
    // picture for the guide is wanted.
    return folder && *folder ? std::string(folder) + "/" + name : std::string();
}

namespace {
std::string xdotool_on(const Display& display) { return "DISPLAY=" + display.name() + " xdotool "; }
} // namespace

bool type_number(const Display& display, const std::string& window, const std::string& number)
{
    const std::string xdotool = xdotool_on(display);
    // The keys go to whichever window has the focus, so --sync waits until this one has it. Home
    // puts the cursor at the start of the field before the digits come. The first step that fails
    // ends the chain.
    return run(xdotool + "windowfocus --sync " + window) == 0 && run(xdotool + "key --clearmodifiers Home") == 0 &&
           run(xdotool + "type --delay 20 " + number) == 0;
}

// Names no window: Return goes to the one in focus, which type_number has set.
bool press_enter(const Display& display) { return run(xdotool_on(display) + "key Return") == 0; }

bool type_number_and_enter(const Display& display, const std::string& window, const std::string& number)
{
    return type_number(display, window, number) && press_enter(display);
}

namespace {

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The program's name stands in parentheses and may itself hold spaces or a closing one, so
        // the last parenthesis marks its end. From "42 (a) b) S 7" the rest is "S 7", which gives
        // state S and parent 7.
        const auto close_paren = line.rfind(')');
        // A process that ended since the listing gives an empty line and is passed over here.
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A zombie has ended and only waits to be collected by its parent, so it does not count as
        // a child.
        if (ppid == parent && state != 'Z')
            children.push_back(std::stoi(name));
    }
    return children;
}

} // namespace

std::vector<pid_t> descendants_of(pid_t ancestor)
{
    std::vector<pid_t> found = children_of(ancestor);
    // The list grows while it is walked, level by level, so it is indexed: an iterator would not
    // survive the push_back. If 10 started 11 and 12, and 11 started 13, the result is 11, 12, 13.
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const pid_t child : children_of(found[i]))
            found.push_back(child);
    return found;
}

std::optional<pid_t> viewer_below(pid_t ancestor)
{
    std::error_code error;
    for (const pid_t pid : descendants_of(ancestor)) {
        // The link names the program file really running, whatever the process calls itself. For a
        // process that has ended or may not be inspected it fails, and the search goes on.
        const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        // The machine's ssvnc viewer, or a portable kit's own.
        if (!error && (exe.string().ends_with("/ssvnc/vncviewer") || exe.string().ends_with("/ssvnc/bin/vncviewer")))
            return pid;
    }
    return std::nullopt;
}

bool any_below(pid_t ancestor) { return !descendants_of(ancestor).empty(); }

bool alive(pid_t pid)
{
    // A process that is gone has no stat file, so the read fails and it counts as not alive.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return false;
    // The state letter stands two characters after the last parenthesis, as the S in "42 (a) S 7".
    // A zombie counts as ended, as it does in children_of.
    return line.at(line.rfind(')') + 2) != 'Z';
}

} // namespace e2e
