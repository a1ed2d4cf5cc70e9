// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// quorvin-web started by a test: a self-signed certificate, a page folder, a configuration for a
// broker and a repeater on loopback, and a WebSocket client that speaks as the page does.

#include "process_harness.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace web_rig {

// cert.pem and key.pem for localhost and 127.0.0.1 in `folder`, made with openssl.
void make_tls_pair(const std::string& folder);

struct WebSetup {
    std::uint16_t broker_port = 0;
    std::uint16_t repeater_viewer_port = 0;
    std::string page_folder;                     // empty: a page of one index.html in the run's folder
    std::map<std::string, std::string> settings; // more [web] lines, or ones that replace these
};

// The [web] file for `setup`, with the development keys and cipher values.
std::string web_config_text(const std::string& folder, const WebSetup& setup);

class WebProcess {
public:
    explicit WebProcess(const WebSetup& setup);
    std::uint16_t port() const { return port_; }
    std::uint16_t metrics_port() const { return metrics_port_; }
    std::string log() const { return process_->error_output(); }
    harness::Process& process() { return *process_; }
    const std::string& folder() const { return folder_; }
    // The value of one series of the metrics text, as it reads there.
    std::optional<long long> metric(const std::string& series) const;

private:
    std::string folder_;
    std::unique_ptr<harness::Process> process_;
    std::uint16_t port_ = 0;
    std::uint16_t metrics_port_ = 0;
};

// The page's side of one session over WSS: text words from the service, bytes of the bridge.
class PageClient {
public:
    PageClient(std::uint16_t port, const std::string& origin = {});
    ~PageClient();
    void send_text(const std::string& text);
    void send_bytes(const std::string& bytes);
    // The next text word; nullopt when none came in time or the socket closed. Bytes that come
    // meanwhile are kept for bytes().
    std::optional<std::string> word(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Exactly `size` bridge bytes; fewer when none came in time.
    std::string bytes(std::size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A plain GET over HTTPS; the status line and headers and body as one text.
std::string https_get(std::uint16_t port, const std::string& target);

} // namespace web_rig
