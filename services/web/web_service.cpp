// SPDX-License-Identifier: GPL-2.0-or-later
#include "web_service.h"

#include "protocol/field_rules.h"
#include "service/log.h"
#include "crypto/host_identity.h"
#include "crypto/rsa_keys.h"
#include "protocol/date_time.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>

namespace quorvin::web {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using service::log_line;
using service::LogLevel;

namespace {

// Serves the page's files over HTTPS and turns an upgrade request for /session into a bridge
// between a browser and the repeater the broker names. An accepted socket becomes an
// HttpsConnection, which answers requests until one upgrades and then hands its TLS stream and
// ConnectionSlot to a PageSession. That session asks the broker, connects to the repeater and
// passes bytes both ways until finish() ends it. Handlers run on the thread that calls run(), so
// the gate, limits and session flags need no locks. Pending handlers hold a shared_ptr to their
// object, which keeps it alive.
constexpr std::size_t max_header_bytes = 8192;
constexpr std::size_t max_page_message = 64 * 1024;
constexpr std::size_t relay_chunk = 64 * 1024;
constexpr std::size_t max_broker_reply = 64 * 1024;
constexpr int session_key_length = 32;
// Beast sends a ping when half of this time passes without traffic from the page and gives up at
// the full time, so a silent page is pinged after 15 seconds and dropped after 30.
const auto idle_ping = std::chrono::seconds(30);

// Parses the PEM text already held in broker_public_key; the file name serves the message alone. A
// std::exception from the parser becomes a ConfigError that names the setting.
std::unique_ptr<crypto::RsaPublicKey> broker_key(const WebConfig& config)
{
    try {
        return std::make_unique<crypto::RsaPublicKey>(
            crypto::RsaPublicKey::from_pem(config.broker_public_key, crypto::RsaKeyForm::subject_public_key_info));
    } catch (const std::exception&) {
        throw ConfigError("[web] broker_public_key_file " + config.broker_public_key_file + " holds no public key");
    }
}

std::unique_ptr<ssl::context> tls_context(const WebConfig& config)
{
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    try {
        context->use_certificate_chain_file(config.certificate_file);
    } catch (const std::exception& error) {
        throw ConfigError("[web] certificate_file " + config.certificate_file + ": " + error.what());
    }
    try {
        context->use_private_key_file(config.key_file, ssl::context::pem);
    } catch (const std::exception& error) {
        throw ConfigError("[web] key_file " + config.key_file + ": " + error.what());
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1)
        throw ConfigError("[web] key_file " + config.key_file + " does not belong to the certificate");
    return context;
}

void add_safety_headers(http::response<http::string_body>& response)
{
    response.set(http::field::server, "quorvin-web");
    // 'wasm-unsafe-eval' lets the page compile WebAssembly while eval of script text stays
    // blocked. connect-src 'self' confines the page's requests and its WebSocket to this host, and
    // frame-ancestors 'none' keeps other pages from embedding it.
    response.set("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self' "
                 "'wasm-unsafe-eval'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::strict_transport_security, "max-age=31536000");
    response.set(http::field::cache_control, "no-cache");
}

} // namespace

// What all connections share. The constructor reads the TLS files, the broker's key and the page,
// so a file that cannot be used throws before the acceptor is opened.
struct WebService::State : std::enable_shared_from_this<WebService::State> {
    explicit State(const WebConfig& c)
        : config(c),
          tls(tls_context(c)),
          key(broker_key(c)),
          page(PageFiles::load(c.page_folder, c.brand_folder)),
          host_mac(crypto::host_mac_address()),
          gate(c.limits),
          connection_limits(
              {.max_connections = static_cast<std::size_t>(c.limits.max_connections),
               .max_connections_per_address = static_cast<std::size_t>(c.limits.max_connections_per_address)}),
          acceptor(io),
          signals(io, SIGTERM, SIGINT),
          expiry(io)
    {
    }

    WebConfig config;
    // Declared ahead of the acceptor, signals and timer, which are built on it and must be
    // destroyed before it. The 1 tells Asio that one thread runs the loop.
    asio::io_context io{1};
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<crypto::RsaPublicKey> key;
    PageFiles page;
    std::string host_mac;
    SessionGate gate;
    net::AddressLimiter connection_limits;
    WebMetrics metrics;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    asio::steady_timer expiry;

    void accept();
    void expire_windows();
};

namespace {

using State = WebService::State;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One admitted connection's place in the connection limits, given back when the last handler ends.
struct ConnectionSlot {
    ConnectionSlot(std::shared_ptr<State> s, std::string a) : state(std::move(s)), peer(std::move(a)) {}
    // Must name the same address that open() counted. HttpsConnection and PageSession share the
    // slot, so an upgrade keeps the place taken, and it is given back once, after both are gone.
    ~ConnectionSlot() { state->connection_limits.close(peer); }
    std::shared_ptr<State> state;
    std::string peer;
};

// One WebSocket from upgrade to close: read the number, pass the gate, ask the broker for a
// repeater, connect to it and relay. A single timer guards first the broker phase and then the
// wait for an answer. Once a session is admitted, its errors and timeouts all lead to finish(),
// which settles the outcome and tells the page.
class PageSession : public std::enable_shared_from_this<PageSession> {
public:
    PageSession(std::shared_ptr<ConnectionSlot> slot, TlsStream stream, std::string client)
        : slot_(std::move(slot)),
          state_(*slot_->state),
          ws_(std::move(stream)),
          broker_(state_.io),
          repeater_(state_.io),
          resolver_(state_.io),
          timer_(state_.io),
          client_(std::move(client))
    {
    }

    void start(const http::request<http::empty_body>& request)
    {
        // The WebSocket layer keeps its own timeouts from here on; the deadline left by
        // HttpsConnection would otherwise cut the session off.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(state_.config.limits.handshake_seconds);
        timeouts.idle_timeout = idle_ping;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(max_page_message);
        ws_.async_accept(request, [self = shared_from_this()](error_code error) {
            if (!error)
                self->read_request();
        });
    }

private:
    void read_request()
    {
        ws_.async_read(from_page_, [self = shared_from_this()](error_code error, std::size_t) {
            if (!error)
                self->take_request();
        });
    }

    void take_request()
    {
        const std::string message = beast::buffers_to_string(from_page_.data());
        from_page_.consume(from_page_.size());
        // The first message has to be text that holds a number. Anything else is bad_number and
        // never reaches the gate, so the gate does not count it.
        const auto number = ws_.got_text() ? number_of_request(message) : std::nullopt;
        Refusal refusal = number ? state_.gate.admit(client_, Clock::now()) : Refusal::bad_number;
        if (refusal != Refusal::none) {
            state_.metrics.refusals.at(refusal).add();
            log_line(LogLevel::info, std::string("refused a session of ") + client_ + ": " + refusal_word(refusal));
            // close_page() finds this word still queued and only sets closing_; write_next()
            // starts the close once the word is out.
            tell(std::string("refused ") + refusal_word(refusal));
            close_page();
            return;
        }
        admitted_ = true;
        number_ = *number;
        watch_.emplace(number_);
        state_.metrics.sessions_open.set(static_cast<std::int64_t>(state_.gate.open_sessions()));
        dialogue_.emplace(state_.config, crypto::random_text(session_key_length), state_.host_mac);
        // One deadline covers everything from the name lookup here to the connection to the
        // repeater, where repeater_connected() sets the timer anew.
        arm_timer(state_.config.limits.broker_seconds, Outcome::broker_failed);
        resolver_.async_resolve(
            state_.config.broker_host, std::to_string(state_.config.broker_port),
            [self = shared_from_this()](error_code error, tcp::resolver::results_type found) {
                if (error)
                    return self->finish(Outcome::broker_failed, "the broker's name: " + error.message());
                asio::async_connect(self->broker_, found,
                                    [self](error_code e, const tcp::endpoint&) { self->broker_connected(e); });
            });
        // The page leaving while the broker and the repeater are asked ends the session too.
        watch_page();
    }

    void broker_connected(error_code error)
    {
        if (error)
            return finish(Outcome::broker_failed, "the broker: " + error.message());
        std::string lines;
        try {
            const std::string time = protocol::date_time_text();
            lines = dialogue_->session_key_line(state_.key->encrypt_base64(dialogue_->session_key()), time) +
                    dialogue_->connect_line(time);
        } catch (const std::exception& e) {
            // An exception leaving a handler would pass through io.run() and stop the service for
            // all sessions, so a failed encryption is turned into the end of this one.
            return finish(Outcome::broker_failed, std::string("the session key: ") + e.what());
        }
        // async_write does not copy its buffer; the text has to live in a member until the write
        // is done.
        to_broker_ = std::move(lines);
        asio::async_write(broker_, asio::buffer(to_broker_), [self = shared_from_this()](error_code e, std::size_t) {
            if (e)
                return self->finish(Outcome::broker_failed, "writing to the broker: " + e.message());
            self->read_broker_line();
        });
    }

    void read_broker_line()
    {
        asio::async_read_until(broker_, asio::dynamic_buffer(from_broker_, max_broker_reply), '\n',
                               [self = shared_from_this()](error_code e, std::size_t size) {
                                   if (e)
                                       return self->finish(Outcome::broker_failed,
                                                           "the broker ended before it named a repeater");
                                   self->take_broker_line(size);
                               });
    }

    void take_broker_line(std::size_t size)
    {
        // size counts up to and including the newline, and later bytes stay buffered for the next
        // read. For "abc\r\n" it is 5, and the loop below leaves "abc".
        std::string line = from_broker_.substr(0, size);
        from_broker_.erase(0, size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        bool refused = false;
        const auto repeater = dialogue_->repeater_of_reply(line, refused);
        if (refused)
            return finish(Outcome::version_refused, "the broker refused this version");
        // Lines that name no repeater are skipped. Nothing counts them; the broker deadline is
        // what ends a dialogue that never names one.
        if (!repeater)
            return read_broker_line();
        repeater_host_ = *repeater;
        to_broker_ = dialogue_->repeater_set_line(number_, repeater_host_, protocol::date_time_text());
        asio::async_write(broker_, asio::buffer(to_broker_), [self = shared_from_this()](error_code e, std::size_t) {
            if (e)
                return self->finish(Outcome::broker_failed, "writing to the broker: " + e.message());
            error_code ignored;
            // Only the sending side is closed, which tells the broker that no more lines follow.
            // The socket itself stays open until the repeater is connected or the session ends.
            self->broker_.shutdown(tcp::socket::shutdown_send, ignored);
            self->connect_repeater();
        });
    }

    // Only the repeater the broker named for this session, on the viewer port.
    void connect_repeater()
    {
        resolver_.async_resolve(
            repeater_host_, std::to_string(state_.config.repeater_viewer_port),
            [self = shared_from_this()](error_code error, tcp::resolver::results_type found) {
                if (error)
                    return self->finish(Outcome::repeater_failed, "the repeater's name: " + error.message());
                asio::async_connect(self->repeater_, found,
                                    [self](error_code e, const tcp::endpoint&) { self->repeater_connected(e); });
            });
    }

    void repeater_connected(error_code error)
    {
        if (error)
            return finish(Outcome::repeater_failed, "the repeater: " + error.message());
        error_code ignored;
        broker_.close(ignored);
        bridging_ = true;
        arm_timer(state_.config.limits.join_wait_seconds, Outcome::nobody_answered);
        tell("bridge");
        read_repeater();
        if (!from_page_.size())
            return;
        relay_page_bytes(); // bytes the page sent before the bridge stood
    }

    void watch_page()
    {
        ws_.async_read(from_page_, [self = shared_from_this()](error_code error, std::size_t) {
            if (error)
                return self->finish(Outcome::page_left, "");
            if (self->ws_.got_text()) {
                self->from_page_.consume(self->from_page_.size());
                return self->watch_page();
            }
            if (self->bridging_)
                self->relay_page_bytes();
            // before the bridge stands the bytes wait in the buffer; a page that sends that
            // early waits for them to be passed on before it reads again
        });
    }

    void relay_page_bytes()
    {
        const std::string_view bytes(static_cast<const char*>(from_page_.data().data()), from_page_.size());
        if (!watch_->from_page(bytes))
            return finish(Outcome::page_broke_rule, "the page sent another number's ID block");
        state_.metrics.relayed_to_repeater.add(static_cast<std::int64_t>(bytes.size()));
        // The next read from the page starts after this write is done, so a slow repeater holds
        // the page back instead of letting messages pile up.
        asio::async_write(repeater_, from_page_.data(), [self = shared_from_this()](error_code e, std::size_t size) {
            if (e)
                return self->finish(self->ended_outcome(), "");
            self->from_page_.consume(size);
            self->watch_page();
        });
    }

    void read_repeater()
    {
        repeater_.async_read_some(asio::buffer(from_repeater_),
                                  [self = shared_from_this()](error_code e, std::size_t size) {
                                      if (e)
                                          return self->finish(self->ended_outcome(), "");
                                      self->take_repeater_bytes(size);
                                  });
    }

    void take_repeater_bytes(std::size_t size)
    {
        const std::string_view bytes(from_repeater_.data(), size);
        if (watch_->from_repeater(bytes)) {
            // Once the other side has answered, the join deadline no longer applies; the session
            // then lasts until one side ends it or the idle timeout does.
            timer_.cancel();
            log_line(LogLevel::info, "a session of " + client_ + " was answered");
        }
        state_.metrics.relayed_to_page.add(static_cast<std::int64_t>(size));
        // The bytes are copied into the queue and the next read waits until they are written to
        // the page, so from_repeater_ can be reused and a slow page holds the repeater back.
        send(std::string(bytes), false, [self = shared_from_this()] { self->read_repeater(); });
    }

    // The same socket error means two things: after an answer it is the end of a joined session,
    // before one it counts as nobody_answered.
    Outcome ended_outcome() const { return watch_ && watch_->answered() ? Outcome::joined : Outcome::nobody_answered; }

    void arm_timer(int seconds, Outcome outcome)
    {
        // Setting a new expiry cancels the wait in progress, whose handler then sees an error and
        // does nothing. That is how the join wait takes over from the broker deadline on the same
        // timer.
        timer_.expires_after(std::chrono::seconds(seconds));
        timer_.async_wait([self = shared_from_this(), outcome](error_code e) {
            if (!e)
                self->finish(outcome,
                             outcome == Outcome::nobody_answered ? "nobody answered" : "the broker did not answer");
        });
    }

    // The words the page is told (text messages); binary messages are the bridge's bytes.
    void tell(const std::string& word) { send(word, true, {}); }

    void send(std::string bytes, bool text, std::function<void()> then)
    {
        outbox_.push_back({std::move(bytes), text, std::move(then)});
        // Beast allows one write at a time. A size of 1 after the push means the queue was idle
        // and a write must be started; with 2 or more, the write in flight goes on to the next
        // message when it ends.
        if (outbox_.size() == 1)
            write_next();
    }

    void write_next()
    {
        if (outbox_.empty()) {
            if (closing_)
                close_page();
            return;
        }
        ws_.text(outbox_.front().text);
        ws_.async_write(asio::buffer(outbox_.front().bytes), [self = shared_from_this()](error_code e, std::size_t) {
            auto then = std::move(self->outbox_.front().then);
            self->outbox_.pop_front();
            if (e)
                return self->finish(Outcome::page_left, "");
            // The callback starts the next repeater read and is dropped once the session is
            // finished. It must not call send() itself: with the queue empty that would start a
            // write, and write_next() below would start a second one.
            if (then && !self->finished_)
                then();
            self->write_next();
        });
    }

    // Called again by write_next() when the queue has drained, so the last words go out ahead of
    // the close frame. page_closed_ keeps a later call from closing twice.
    void close_page()
    {
        closing_ = true;
        if (!outbox_.empty() || page_closed_)
            return;
        page_closed_ = true;
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) {});
    }

    // Ends the session once. Closing the sockets makes pending handlers return with errors and
    // call finish() again, which finished_ turns into nothing, so the first caller's reason is the
    // one logged.
    void finish(Outcome outcome, const std::string& why)
    {
        if (finished_)
            return;
        finished_ = true;
        timer_.cancel();
        resolver_.cancel();
        error_code ignored;
        broker_.close(ignored);
        repeater_.close(ignored);
        // A refused session was not admitted by the gate, so there is no place to give back and no
        // outcome to record.
        if (!admitted_)
            return close_page();
        // Once the other side answered, the session was joined, whichever side ended it.
        if (watch_ && watch_->answered())
            outcome = Outcome::joined;
        state_.gate.ended(client_, outcome == Outcome::joined, Clock::now());
        state_.metrics.outcomes.at(outcome).add();
        state_.metrics.sessions_open.set(static_cast<std::int64_t>(state_.gate.open_sessions()));
        if (state_.gate.address_limit_reached())
            state_.metrics.guessing_limits_reached.add();
        if (state_.gate.service_limit_reached())
            state_.metrics.service_guessing_limits_reached.add();
        log_line(LogLevel::info, "a session of " + client_ + " ended" + (why.empty() ? "" : ": " + why));
        // A page that left before an answer is not there to be told. If it left after one, the
        // outcome is joined by now and the word is still tried; a failed write then changes
        // nothing.
        if (outcome != Outcome::page_left)
            tell(outcome_word(outcome));
        close_page();
    }

    static std::string outcome_word(Outcome outcome)
    {
        switch (outcome) {
        case Outcome::joined: return "ended";
        case Outcome::nobody_answered: return "nobody-answered";
        case Outcome::version_refused: return "refused version";
        case Outcome::broker_failed: return "refused broker";
        case Outcome::repeater_failed: return "refused repeater";
        case Outcome::page_broke_rule: return "refused rule";
        case Outcome::page_left: return "ended";
        }
        return "ended";
    }

    struct Outgoing {
        std::string bytes;
        bool text;
        std::function<void()> then;
    };

    // Has to stay the first member: state_ is initialised through it, and it is destroyed last,
    // after the sockets and timer whose io_context lives in State.
    std::shared_ptr<ConnectionSlot> slot_;
    State& state_;
    websocket::stream<TlsStream> ws_;
    tcp::socket broker_;
    tcp::socket repeater_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    std::string client_;
    std::string number_;
    std::string repeater_host_;
    std::optional<BrokerDialogue> dialogue_;
    std::optional<BridgeWatch> watch_;
    beast::flat_buffer from_page_;
    std::array<char, relay_chunk> from_repeater_{};
    std::string to_broker_;
    std::string from_broker_;
    // A deque keeps its elements in place when more are pushed at the end, so the buffer of the
    // write in flight stays valid.
    std::deque<Outgoing> outbox_;
    bool admitted_ = false;
    bool bridging_ = false;
    bool finished_ = false;
    bool closing_ = false;
    bool page_closed_ = false;
};

// One TLS connection that serves requests in turn. read_request(), take_request() and answer()
// form a loop for as long as the client keeps the connection alive, and an upgrade leaves it by
// moving the stream into a PageSession. After an error no new handler is started, so the object
// and its socket go with the last one.
class HttpsConnection : public std::enable_shared_from_this<HttpsConnection> {
public:
    HttpsConnection(std::shared_ptr<ConnectionSlot> slot, tcp::socket socket)
        : slot_(std::move(slot)), state_(*slot_->state), stream_(std::move(socket), *state_.tls)
    {
    }

    void start()
    {
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(state_.config.limits.handshake_seconds));
        stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code error) {
            if (!error)
                self->read_request();
        });
    }

private:
    void read_request()
    {
        parser_.emplace();
        parser_->header_limit(max_header_bytes);
        // A request that announces a body fails the read, and the connection is dropped without an
        // answer.
        parser_->body_limit(0);
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(state_.config.limits.handshake_seconds));
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code error, std::size_t) {
            if (!error)
                self->take_request();
        });
    }

    void take_request()
    {
        const auto& request = parser_->get();
        if (websocket::is_upgrade(request)) {
            if (request.target() != "/session" || !same_origin(request))
                return answer(http::status::forbidden, "text/plain", "not here\n");
            const std::string client = client_address(slot_->peer, request["X-Forwarded-For"], state_.config);
            // stream_ is moved away, so this object must start nothing more on it; the slot is
            // shared and goes on counting.
            std::make_shared<PageSession>(slot_, std::move(stream_), client)->start(request);
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return answer(http::status::method_not_allowed, "text/plain", "GET only\n");
        const PageFile* file = state_.page.find(std::string(request.target()));
        if (!file)
            return answer(http::status::not_found, "text/plain", "not found\n");
        state_.metrics.pages_served.add();
        answer(http::status::ok, file->content_type, request.method() == http::verb::head ? "" : file->body);
    }

    // A page of another site must not open sessions with the staff's sign-in.
    static bool same_origin(const http::request<http::empty_body>& request)
    {
        // Beast gives an empty string for an absent field, so a request without Origin never
        // matches. The comparison is exact and includes a port, so Origin and Host have to agree
        // on that too.
        return request[http::field::origin] == "https://" + std::string(request[http::field::host]);
    }

    void answer(http::status status, const std::string& type, std::string body)
    {
        // 11 is HTTP/1.1 in Beast's notation. The response is a member because the write still
        // uses it after this method returns.
        response_.emplace(status, 11);
        response_->set(http::field::content_type, type);
        add_safety_headers(*response_);
        response_->keep_alive(parser_->get().keep_alive());
        response_->body() = std::move(body);
        response_->prepare_payload();
        http::async_write(stream_, *response_, [self = shared_from_this()](error_code error, std::size_t) {
            if (!error && self->response_->keep_alive())
                self->read_request();
            else if (!error)
                self->stream_.async_shutdown([self](error_code) {});
        });
    }

    std::shared_ptr<ConnectionSlot> slot_;
    State& state_;
    TlsStream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
};

} // namespace

void State::accept()
{
    acceptor.async_accept([self = shared_from_this()](error_code error, tcp::socket socket) {
        if (error) {
            if (error != asio::error::operation_aborted)
                self->accept();
            return;
        }
        error_code ignored;
        const std::string peer = socket.remote_endpoint(ignored).address().to_string();
        // An open() that succeeds is paired with one ConnectionSlot, whose destructor gives the
        // place back; a refused socket gets no slot.
        if (self->connection_limits.open(peer) != net::Refusal::none) {
            self->metrics.connection_refusals.add();
            socket.close(ignored);
        } else {
            self->metrics.connections.add();
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<HttpsConnection>(std::make_shared<ConnectionSlot>(self, peer), std::move(socket))->start();
        }
        self->accept();
    });
}

void State::expire_windows()
{
    // Calls gate.expire() about once a minute and re-arms itself after each run; a cancelled wait
    // ends the chain.
    expiry.expires_after(std::chrono::seconds(60));
    expiry.async_wait([self = shared_from_this()](error_code error) {
        if (error)
            return;
        self->gate.expire(Clock::now());
        self->expire_windows();
    });
}

WebService::WebService(const WebConfig& config) : state_(std::make_shared<State>(config))
{
    const tcp::endpoint endpoint(asio::ip::make_address(config.listen_host), config.listen_port);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    error_code error;
    state_->acceptor.bind(endpoint, error);
    if (error)
        throw std::runtime_error("cannot listen on " + config.listen_host + ":" + std::to_string(config.listen_port) +
                                 ": " + error.message());
    state_->acceptor.listen();
}

WebService::~WebService() = default;

// Asks the socket, not the config, so with listen_port 0 it gives the port the system chose.
std::uint16_t WebService::port() const { return state_->acceptor.local_endpoint().port(); }

const service::Metrics& WebService::metrics() const { return state_->metrics.registry; }

void WebService::run()
{
    log_line(LogLevel::warning, "serving the page on port " + std::to_string(port()));
    state_->accept();
    state_->expire_windows();
    // stop() makes io.run() return without waiting for open sessions; their pending handlers are
    // not called.
    state_->signals.async_wait([state = state_](error_code, int) { state->io.stop(); });
    state_->io.run();
}

void check_tls_files(const WebConfig& config) { tls_context(config); }

void check_broker_key(const WebConfig& config) { broker_key(config); }

} // namespace quorvin::web
