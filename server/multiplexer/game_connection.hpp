#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/model/instance_config.hpp"
#include "server/multiplexer/connection_slots.hpp"
#include "server/multiplexer/multiplexer_context.hpp"

namespace dravik::server::multiplexer {

// One accepted game-port connection, as the listener hands it on.
struct AcceptedConnection {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::address client;  // IPv4-mapped peers as plain IPv4
  std::uint16_t listener_port = 0;
  // The listener's own instance (a copy taken when it was bound); none on the public port.
  std::optional<core::model::InstanceConfig> bound;
  ConnectionSlot slot;  // given back when the connection ends
};

// Reads the opening bytes within the detection deadline, then relays the
// connection to an instance or the admin listener, answers it locally
// (sleeping status, launcher-required or wake-timeout disconnect), wakes a
// sleeping instance for a ticketed login, or closes it.
boost::asio::awaitable<void> serve_connection(AcceptedConnection connection,
                                              std::shared_ptr<const MultiplexerContext> context);

}  // namespace dravik::server::multiplexer
