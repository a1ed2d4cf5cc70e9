// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The broker and the repeater of a session test, and what the broker knows, asked as the tool asks.

#include "broker_test_client.h"
#include "process_harness.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

class Services {
public:
    // What a benchmark changes of the services' limits.
    struct Tuning {
        // Settings of the [limits] section of the development broker.ini, replaced or added.
        std::map<std::string, std::string> broker_limits;
        std::vector<std::string> repeater_flags;
    };
    // The built broker and repeater on `host`, with the development kits' keys.
    Services(const std::string& host, const std::string& folder, const Tuning& tuning = {});
    // A broker and a repeater started elsewhere (an installed pair), reached on `host` with `keys`;
    // waits until both say they listen.
    Services(const std::string& host, const ToolKeys& keys, std::unique_ptr<harness::Process> broker,
             std::unique_ptr<harness::Process> repeater);
    const std::string& host() const { return host_; }
    std::string broker_log() const { return broker_->error_output(); }
    std::string repeater_log() const { return repeater_->error_output(); }
    // Whether the broker still knows the number, asked as the tool would: a repeater is set for
    // it from an admin connection, then claimed from the address that registered it. A known
    // number hands the repeater over; a withdrawn one hands over nothing.
    // Call it only once the number's user side has ended: a live holder would get the repeater.
    bool knows_number(const std::string& number) const;
    // What an admin side's Connect tells the broker: the user side holding `number` is sent
    // `repeater` (empty: this repeater).
    void set_repeater(const std::string& number, const std::string& repeater = {}) const;
    // A number registered by a raw client that then leaves without withdrawing it.
    std::string number_left_behind() const;

private:
    void wait_until_listening() const;

    std::string host_;
    ToolKeys keys_;
    std::unique_ptr<harness::Process> broker_, repeater_;
};

} // namespace e2e
