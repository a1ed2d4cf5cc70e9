// SPDX-License-Identifier: GPL-2.0-or-later
#include "web_metrics.h"

namespace quorvin::web {

// Registers the process series and this service's own series in one registry, and keeps the
// returned handles in members and in two maps. Series that share a name differ only in their
// label, as with the two directions of relayed bytes. The session code counts through these
// handles and finds causes and outcomes with at(), which throws for a key that was not filled in
// here.
WebMetrics::WebMetrics()
{
    auto& m = registry;
    service::add_process_series(m, "quorvin_web");
    connections = m.counter("quorvin_web_connections_total", "HTTPS connections accepted");
    connection_refusals =
        m.counter("quorvin_web_connection_refusals_total", "HTTPS connections refused by the connection limits");
    pages_served = m.counter("quorvin_web_files_served_total", "Files of the page served");
    sessions_open = m.gauge("quorvin_web_sessions_open", "Page sessions admitted and not yet ended");
    relayed_to_repeater = m.counter("quorvin_web_relayed_bytes_total", "Bytes passed between pages and repeaters",
                                    "direction=\"to_repeater\"");
    relayed_to_page = m.counter("quorvin_web_relayed_bytes_total", "Bytes passed between pages and repeaters",
                                "direction=\"to_page\"");
    guessing_limits_reached = m.counter("quorvin_web_guessing_limits_reached_total",
                                        "Client addresses that reached unanswered_numbers_per_minute");
    service_guessing_limits_reached =
        m.counter("quorvin_web_service_guessing_limits_reached_total",
                  "Times all clients together reached service_unanswered_numbers_per_minute");
    // Refusal::none is left out because it marks an admitted session. A new cause has to join this
    // list too, or refusals.at() throws the first time a session is refused for it.
    for (Refusal r : {Refusal::bad_number, Refusal::busy, Refusal::busy_address, Refusal::guessing_limit,
                      Refusal::service_guessing_limit})
        refusals[r] = m.counter("quorvin_web_session_refusals_total", "Page sessions refused, by cause",
                                std::string("cause=\"") + refusal_word(r) + "\"");
    // Each Outcome needs a row, since PageSession::finish() looks the ended session up with
    // outcomes.at(). Outcome::joined, for example, gives the label outcome="joined".
    const std::pair<Outcome, const char*> outcome_names[] = {
        {Outcome::joined, "joined"},
        {Outcome::nobody_answered, "nobody_answered"},
        {Outcome::broker_failed, "broker_failed"},
        {Outcome::repeater_failed, "repeater_failed"},
        {Outcome::version_refused, "version_refused"},
        {Outcome::page_broke_rule, "page_broke_rule"},
        {Outcome::page_left, "page_left"},
    };
    for (const auto& [outcome, name] : outcome_names)
        outcomes[outcome] = m.counter("quorvin_web_sessions_total", "Page sessions that ended, by outcome",
                                      std::string("outcome=\"") + name + "\"");
}

} // namespace quorvin::web
