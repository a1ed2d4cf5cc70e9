// SPDX-License-Identifier: GPL-2.0-or-later
// A line from the broker: deciphering, the field split and the reply dispatch rule.

#include "protocol/line_cipher.h"
#include "protocol/broker_messages.h"
#include "protocol/wire.h"
#include "protocol/field_rules.h"
#include "protocol/messages.h"

#include <cstdint>
#include <string>

using namespace quorvin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    const CipherParams params{"231", 7};
    std::string text;
    try {
        text = crypt_text("D", line, "417", params);
    } catch (const ConversionError&) {
        return 0;
    }
    // The raw input as a plain message too, so the splitter and dispatch see every shape.
    for (const std::string& message : {text, line}) {
        const BrokerReply reply = classify_reply(message_fields(message, quorvin::protocol::message_field_count));
        if (reply.kind == BrokerReply::number_assigned && !reply.value.empty() &&
            !quorvin::protocol::is_connection_number(reply.value))
            __builtin_trap();
        if (reply.kind == BrokerReply::repeater_relayed && !quorvin::protocol::is_host_text(reply.value))
            __builtin_trap();
    }
    if (!text.empty() && crypt_text("D", crypt_text("E", text, "417", params), "417", params) != text)
        __builtin_trap();
    return 0;
}
