// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The registry that several brokers share through Redis: one view per worker, each with two links
// of its own (one for requests, one that waits on the worker's relay stream).

#include "broker_config.h"
#include "redis_registry_rules.h"
#include "redis_scripts.h"
#include "registry_health.h"

#include "net/event_loop.h"

#include <deque>
#include <memory>
#include <unordered_map>

namespace quorvin::broker {

class RedisRegistry final : public Registry {
public:
    RedisRegistry(RedisEndpoint endpoint, const std::string& secret, const std::string& instance, std::size_t worker,
                  RedisRegistryOptions options, OutageLog& outage_log);
    ~RedisRegistry() override;
    RedisRegistry(const RedisRegistry&) = delete;
    RedisRegistry& operator=(const RedisRegistry&) = delete;

    // Reaches Redis for the first time; throws std::runtime_error naming the server when it cannot.
    void start(Clock::time_point now);

    std::optional<Number> assign(ConnectionId holder, const std::string& address, Clock::time_point now) override;
    void release(Number number, ConnectionId holder, Clock::time_point now) override;
    void withdraw(Number number, ConnectionId holder, const std::string& address, Clock::time_point now) override;
    Announcement announce(Number number, ConnectionId holder, const std::string& address, bool holds_none,
                          Clock::time_point now) override;
    RelayResult relay(Number number, const std::string& repeater, const std::string& address,
                      Clock::time_point now) override;
    std::vector<Delivery> deliveries(Clock::time_point now) override;
    std::vector<Loss> losses() override;
    bool accepting(Clock::time_point now) const override { return health_.accepting(now); }
    int wake_fd() const override { return stream_watch_.ready_fd(); }
    void tick(Clock::time_point now) override;
    std::optional<bool> reachable() const override { return up(); }
    // The registry's set of reservations, counted now and then for the whole fleet.
    std::optional<std::size_t> reserved_count(Clock::time_point now) override;

    std::size_t held_count() const { return held_.size(); }
    bool up() const { return health_.up(); }

private:
    struct Held {
        ConnectionId holder = 0;
        std::string address_tag;
        long long since = 0; // Redis time of the registration, in ms
        Clock::time_point next_refresh{};
    };
    // A number this worker's user left, known here so that it can be registered again when Redis
    // loses its data.
    struct Reserved {
        std::string address_tag;
        long long since = 0;
        Clock::time_point until{};
        std::string relay; // taken for its user, who went before it was handed over
    };

    void connect(Clock::time_point now);
    // True when Redis lost the data this worker had seen.
    bool greet(Clock::time_point now);
    void open_stream(Clock::time_point now, bool from_now);
    void check_generation(Clock::time_point now);
    void lose(Clock::time_point now, const std::string& reason, Clock::duration attempt_took = {});
    bool available(Clock::time_point now);
    RedisReply run(const ScriptCall& call);
    std::vector<RedisReply> run_all(const std::vector<ScriptCall>& calls);
    void hold(Number number, ConnectionId holder, const std::string& address_tag, long long since,
              Clock::time_point now);
    void keep_due(Clock::time_point now, bool all);
    void remember_reservation(Number number, const Held& held, const std::string& relay, Clock::time_point now);
    void forget_reservations(Clock::time_point now);
    void reserve_again(Clock::time_point now);
    std::string undelivered_relay(Number number, ConnectionId holder);
    void wait_for_relays();
    void take_relays(const std::vector<std::string>& record_keys);
    Clock::time_point next_refresh_after(Clock::time_point now) const;

    RedisRegistryOptions options_;
    std::size_t worker_;
    RegistryKeys keys_;
    HolderNames names_;
    std::string stream_;
    RedisLink requests_;
    RedisLink stream_link_;
    RegistryHealth health_;
    net::EventLoop stream_watch_; // holds the stream link while it is connected; run by the broker's loop
    std::string generation_;
    std::string last_stream_id_;
    Clock::time_point stream_wait_since_{};
    Clock::time_point next_stream_refresh_{};
    Clock::time_point next_generation_check_{};
    std::unordered_map<Number, Held> held_;
    std::unordered_map<std::string, Number> by_key_;
    std::unordered_map<Number, Reserved> reserved_;
    std::deque<std::pair<Number, Clock::time_point>> reserved_order_; // oldest first; may name stale ones
    std::vector<Delivery> found_;
    std::optional<std::size_t> reserved_count_;
    Clock::time_point next_reserved_count_{};
    std::vector<Loss> lost_;
};

// One registry per worker as the configuration asks, each started; throws std::runtime_error
// when Redis cannot be reached, or a file it names cannot be read.
std::vector<std::unique_ptr<Registry>> redis_registries(const BrokerConfig& config, OutageLog& outage_log);

} // namespace quorvin::broker
