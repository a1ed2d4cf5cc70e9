// SPDX-License-Identifier: GPL-2.0-or-later
#include "web_rig.h"

#include <filesystem>
#include <sstream>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace web_rig {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The folder must exist and must not contain a single quote, because it is placed between single
// quotes in a shell command. -nodes leaves the key without a passphrase, so the service can load
// it unattended.
void make_tls_pair(const std::string& folder)
{
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                                folder + "/key.pem' -out '" + folder + "/cert.pem' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make a certificate");
}

// Builds defaults first, lets the setup replace or add to them, and then writes what is left as
// one [web] section.
std::string web_config_text(const std::string& folder, const WebSetup& setup)
{
    // Port 0 in the listen settings lets the system pick free ports, which WebProcess later reads
    // from the log. A broker or repeater port left at 0 is written as 1, since the configuration
    // refuses 0.
    std::map<std::string, std::string> settings = {
        {"listen", "127.0.0.1:0"},
        {"certificate_file", folder + "/cert.pem"},
        {"key_file", folder + "/key.pem"},
        {"page_folder", setup.page_folder.empty() ? folder + "/page" : setup.page_folder},
        {"broker_host", "127.0.0.1"},
        {"broker_port", std::to_string(setup.broker_port ? setup.broker_port : 1)},
        {"broker_public_key_file", QUORVIN_TEST_PUBLIC_KEY},
        {"default_cipher_key", QUORVIN_TEST_CIPHER_KEY},
        {"cipher_step_order", QUORVIN_TEST_STEP_ORDER},
        {"cipher_shift", std::to_string(QUORVIN_TEST_SHIFT)},
        {"repeater_viewer_port", std::to_string(setup.repeater_viewer_port ? setup.repeater_viewer_port : 1)},
        {"metrics_listen", "127.0.0.1:0"},
    };
    for (const auto& [key, value] : setup.settings)
        settings[key] = value;
    std::string text = "[web]\n";
    for (const auto& [key, value] : settings)
        if (value != "<none>")
            text += key + " = " + value + "\n";
    return text;
}

// The certificate, page and configuration have to be on disk before the process starts. Each
// temporary ofstream closes at the end of its statement, so its text is written out by then.
WebProcess::WebProcess(const WebSetup& setup) : folder_(harness::temporary_folder("web"))
{
    make_tls_pair(folder_);
    std::filesystem::create_directories(folder_ + "/page");
    std::ofstream(folder_ + "/page/index.html") << "<!doctype html><title>page</title>\n";
    std::ofstream(folder_ + "/web.ini") << web_config_text(folder_, setup);
    process_ = std::make_unique<harness::Process>(
        std::vector<std::string>{harness::bin_path("quorvin-web"), "--config", folder_ + "/web.ini"},
        std::map<std::string, std::string>{}, folder_ + "/web.log");
    const std::regex serving("serving the page on port ([0-9]+)");
    const std::regex metrics("metrics on [^ ]*:([0-9]+)");
    std::smatch found;
    harness::eventually(
        [&] {
            const std::string text = log();
            // Also stops waiting when the program has exited, so a failed start is reported at
            // once and not after 20 seconds.
            return std::regex_search(text, found, serving) || !process_->running();
        },
        20s);
    // The search is done again on a string that outlives it: the matches found inside the lambda
    // point into its local text, which is gone.
    const std::string text = log();
    if (!std::regex_search(text, found, serving))
        throw std::runtime_error("quorvin-web did not start: " + text);
    port_ = static_cast<std::uint16_t>(std::stoi(found[1]));
    // The port stays 0 if the metrics line is not in the log by the time the serving line is, so a
    // test that needs metrics should check for that.
    if (std::regex_search(text, found, metrics))
        metrics_port_ = static_cast<std::uint16_t>(std::stoi(found[1]));
}

std::optional<long long> WebProcess::metric(const std::string& series) const
{
    const int fd = harness::connect_loopback(metrics_port_);
    harness::send_all(fd, "GET /metrics HTTP/1.0\r\n\r\n");
    std::string text;
    char buffer[4096];
    // Reads until the service closes the connection, which marks the end of an HTTP/1.0 answer.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::istringstream lines(text);
    // The space after the name makes the match exact: asking for "x_total" does not pick up a line
    // starting "x_total{". A series that is absent gives nullopt, which differs from one that
    // reads 0.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(series + " "))
            return std::stoll(line.substr(series.size() + 1));
    return std::nullopt;
}

// Kept out of the header so that its users need no Boost. The order of the members matters, as ws
// is built from io and tls and must be destroyed before them.
struct PageClient::Impl {
    asio::io_context io;
    // No verify mode is set, so the handshake accepts the self-signed certificate.
    ssl::context tls{ssl::context::tls_client};
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{io, tls};
    beast::flat_buffer buffer;
    std::deque<std::string> words;
    std::string bytes;
    // Beast allows one read at a time on a stream. A read may still be pending when run_until
    // returns, and the next call then carries on with it.
    bool reading = false;
    bool closed = false;

    // Runs the event loop until `done` holds or the time runs out, reading all the while.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done() && !closed && std::chrono::steady_clock::now() < end) {
            if (!reading) {
                reading = true;
                ws.async_read(buffer, [this](boost::system::error_code error, std::size_t) {
                    reading = false;
                    if (error) {
                        // Any read error counts as closed, whether the service said goodbye or the
                        // connection broke.
                        closed = true;
                        return;
                    }
                    std::string message = beast::buffers_to_string(buffer.data());
                    buffer.consume(buffer.size());
                    // Sorts by message type, so a caller waiting for a word does not lose bridge
                    // bytes that arrive first, and the other way round.
                    if (ws.got_text())
                        words.push_back(std::move(message));
                    else
                        bytes += message;
                });
            }
            // A context that has run out of work stays stopped until restarted. The short slices
            // let the condition and the deadline be looked at again.
            io.restart();
            io.run_for(20ms);
        }
        // Asked once more, so that data which arrived just before the close still counts.
        return done();
    }
};

// Connects TCP, TLS and WebSocket in turn, each blocking. A refused handshake throws, which is how
// a test sees that an origin was turned away.
PageClient::PageClient(std::uint16_t port, const std::string& origin) : impl_(std::make_unique<Impl>())
{
    auto& lowest = beast::get_lowest_layer(impl_->ws);
    lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    impl_->ws.next_layer().handshake(ssl::stream_base::client);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string from = origin.empty() ? "https://" + host : origin;
    // Has to be set before the handshake, whose request it alters. Without a given origin the
    // client claims the service's own address, as its page would.
    impl_->ws.set_option(websocket::stream_base::decorator(
        [from](websocket::request_type& request) { request.set(http::field::origin, from); }));
    impl_->ws.handshake(host, "/session");
}

// Drops the TCP connection without a WebSocket close; close() is the orderly way.
PageClient::~PageClient()
{
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

void PageClient::send_text(const std::string& text)
{
    // The message type stays set on the stream, so both send methods choose it anew each time.
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void PageClient::send_bytes(const std::string& bytes)
{
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(bytes));
}

std::optional<std::string> PageClient::word(std::chrono::milliseconds timeout)
{
    if (!impl_->run_until([&] { return !impl_->words.empty(); }, timeout))
        return std::nullopt;
    std::string word = impl_->words.front();
    impl_->words.pop_front();
    return word;
}

std::string PageClient::bytes(std::size_t size, std::chrono::milliseconds timeout)
{
    // The result is not needed: after a timeout or a close, whatever has come is handed out. Bytes
    // beyond the size asked for stay for the next call.
    impl_->run_until([&] { return impl_->bytes.size() >= size; }, timeout);
    const std::string taken = impl_->bytes.substr(0, size);
    impl_->bytes.erase(0, taken.size());
    return taken;
}

bool PageClient::closed(std::chrono::milliseconds timeout)
{
    // The condition never holds, so this ends early only when the socket closes. On a socket that
    // stays open it takes the whole timeout.
    impl_->run_until([] { return false; }, timeout);
    return impl_->closed;
}

void PageClient::close()
{
    boost::system::error_code ignored;
    impl_->ws.close(websocket::close_code::normal, ignored);
}

std::string https_get(std::uint16_t port, const std::string& target)
{
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.handshake(ssl::stream_base::client);
    // The target is sent exactly as given, so a path with ".." in it reaches the service
    // unchanged. 11 is Beast's way to write HTTP/1.1.
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    std::ostringstream out;
    out << response;
    return out.str();
}

} // namespace web_rig
