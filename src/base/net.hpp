#pragma once
// Small probes of TCP ports on the loopback address 127.0.0.1, for choosing a free port.

#include <chrono>
#include <cstdint>
#include <optional>

namespace torvel::base {

// True when a TCP connection to 127.0.0.1:`port` opens within `limit` (it is closed at once).
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds limit);
// True when a listening socket can be bound on 127.0.0.1:`port` (it is closed at once).
bool loopback_port_bindable(std::uint16_t port);
// A port the system hands out for 127.0.0.1 (bound with port 0, then closed); nothing on failure.
std::optional<std::uint16_t> free_loopback_port();

}  // namespace torvel::base
