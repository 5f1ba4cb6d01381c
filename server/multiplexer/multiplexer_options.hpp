#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace dravik::server::multiplexer {

// Every wait of a game-port connection, named so tests run in milliseconds.
struct MultiplexerTimings {
  // From accept to the routing decision, local answers and the HTTP head included.
  std::chrono::milliseconds detection_deadline{5'000};
  // How long a woken instance may take to accept connections.
  std::chrono::milliseconds wake_limit{45'000};
  std::chrono::milliseconds probe_timeout{500};
  std::chrono::milliseconds probe_interval{250};
  // A relayed game connection silent both ways this long is closed.
  std::chrono::milliseconds relay_idle_limit{std::chrono::minutes(10)};
  // After an accept error, so a lasting one (no descriptors) cannot spin.
  std::chrono::milliseconds accept_pause{50};
};

struct MultiplexerLimits {
  std::size_t max_connections = 1000;
  std::size_t max_per_address = 25;
  // Bytes of a game connection's opening read before it is routed.
  std::size_t max_handshake_bytes = 4096;
};

// Where the game-port listeners bind; tests use the loopback addresses.
struct ListenAddresses {
  std::string v6 = "::";
  std::string v4 = "0.0.0.0";
};

}  // namespace dravik::server::multiplexer
