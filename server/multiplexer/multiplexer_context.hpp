#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "server/config/config_store.hpp"
#include "server/config/environment.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/multiplexer/multiplexer_options.hpp"
#include "server/tickets/join_ticket_store.hpp"
#include "server/net/relay_port_registry.hpp"

namespace dravik::server::multiplexer {

// Hands out the event loop a new listener runs on.
using LoopSource = std::function<boost::asio::any_io_executor()>;

// Starts an instance's server off the event loop; the error is the sentence to log.
using WakeFunction = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string id)>;

// What every game-port listener and connection shares; built once at
// start-up and read only afterwards.
struct MultiplexerContext {
  std::shared_ptr<config::ConfigStore> config;
  std::shared_ptr<tickets::JoinTicketStore> tickets;
  // None: every game connection goes to default_game_port.
  std::shared_ptr<instance::InstanceManager> registry;
  WakeFunction wake;
  // Each listener takes a loop from here, and every connection it accepts
  // stays on that loop: handing a connection to another thread would cost a
  // wake-up on every connect. None: listeners on a strand of the
  // multiplexer's executor, each connection on a strand of its own.
  LoopSource listener_loops;
  // The ports of relays to the admin listener, which believes their header.
  std::shared_ptr<net::RelayPortRegistry> relay_ports;
  // webPort and mcPort as read at start-up.
  std::uint16_t web_port = 0;
  std::uint16_t default_game_port = 0;
  MultiplexerTimings timings;
  MultiplexerLimits limits;
  ListenAddresses listen;
  // Where DRAVIK_CLOUD_ENABLED is read.
  config::EnvLookup env = config::read_process_env;
};

}  // namespace dravik::server::multiplexer
