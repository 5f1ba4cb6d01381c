#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "server/app_state.hpp"
#include "server/multiplexer/multiplexer.hpp"
#include "server/net/relay_port_registry.hpp"

namespace dravik::server::startup {

// The multiplexer's context over the panel's services: webPort and mcPort
// as configured now, wakes through the lifecycle on the workers.
multiplexer::MultiplexerContext multiplexer_context(const AppState& state,
                                                    std::shared_ptr<net::RelayPortRegistry> relay_ports);

// Builds the multiplexer, installs it as the registry's port hook, opens the
// public port and binds every instance's own port (in id order).
std::shared_ptr<multiplexer::Multiplexer> start_multiplexer(const boost::asio::any_io_executor& executor,
                                                            const AppState& state,
                                                            multiplexer::MultiplexerContext context);

}  // namespace dravik::server::startup
