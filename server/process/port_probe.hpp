#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace dravik::server::process {

// Connects to 127.0.0.1:port and closes at once; the whole milliseconds the
// connection took, or none when it was refused or not made within `timeout`.
std::optional<std::uint64_t> probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace dravik::server::process
