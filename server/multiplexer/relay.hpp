#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/net/relay_port_registry.hpp"

namespace dravik::server::multiplexer {

struct RelayError {
  boost::system::error_code code;
  std::string text;
};

struct RelayPlan {
  std::uint16_t port = 0;  // on 127.0.0.1
  // Set for the admin listener: the backend socket's port is registered
  // there while it is open, so the listener believes the real-address header.
  net::RelayPortRegistry* relay_ports = nullptr;
  // Game relays only: closed after this long without a byte either way.
  std::optional<std::chrono::milliseconds> idle_limit;
};

// Connects to the backend, writes `replay` first, then copies both ways
// until both directions have ended or either fails; both sockets are closed.
boost::asio::awaitable<std::expected<void, RelayError>> relay_to_backend(boost::asio::ip::tcp::socket& client,
                                                                          std::string_view replay, RelayPlan plan);

// True once a connection to 127.0.0.1:port succeeds (each attempt bounded by
// `attempt`, `pause` between), false once `limit` has passed.
boost::asio::awaitable<bool> wait_for_backend_port(std::uint16_t port, std::chrono::milliseconds limit,
                                                   std::chrono::milliseconds attempt,
                                                   std::chrono::milliseconds pause);

}  // namespace dravik::server::multiplexer
