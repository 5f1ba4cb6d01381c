#pragma once

#include <cstdint>

namespace dravik::server::process {

// Whether another socket on this host holds 127.0.0.1:`port` for itself, so
// that a game server binding it there (natively, or through the container
// engine's published port) would fail: a bind with SO_REUSEADDR, as the
// game's own listener takes it, closed at once. Only "address in use" counts:
// a port outside 1-65535 or a bind refused for another reason is not held.
bool loopback_port_held(std::int32_t port);

}  // namespace dravik::server::process
