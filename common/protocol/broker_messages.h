// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The messages the tool sends to the broker and what a reply asks of it.

#include <string>
#include <vector>

namespace quorvin::protocol {

std::string connect_request_message(const std::string& role, const std::string& prog_version, const std::string& os_tag,
                                    const std::string& host_mac);
std::string user_repeater_request(const std::string& user_id);
std::string admin_repeater_set(const std::string& user_id, const std::string& repeater, const std::string& host_mac);
std::string id_delete(const std::string& user_id);
std::string session_key_message(const std::string& encrypted_key_base64);

struct BrokerReply {
    enum Kind { ignored, repeater_relayed, number_assigned, admin_repeater_assigned, version_refused };
    Kind kind = ignored;
    std::string value; // the repeater host or the number; may be empty where the reply carries none
};

// Fields 1 to 3 of a deciphered line. Relayed values become command arguments later: only host
// texts and connection numbers are taken from the broker.
BrokerReply classify_reply(const std::vector<std::string>& fields);

} // namespace quorvin::protocol
