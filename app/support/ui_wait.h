#pragma once
// Waits that keep the window serving events, and the one-line information box.

#include <cstdint>
#include <string>

void show_info(const std::string& message);
// Returns after n half-seconds; painting, input and timers run meanwhile.
void pause_half_seconds(std::uint16_t n);
// Serves events until done() is true or timeout_ms have passed; true when done() became true.
template <class Done> bool wait_serving_events(Done done, int timeout_ms);
bool wait_serving_events_impl(bool (*done)(void*), void* context, int timeout_ms);

template <class Done> bool wait_serving_events(Done done, int timeout_ms)
{
    return wait_serving_events_impl([](void* c) { return (*static_cast<Done*>(c))(); }, &done, timeout_ms);
}
