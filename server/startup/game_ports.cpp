/*
 * Connects the panel's services to the multiplexer that serves the game ports. multiplexer_context
 * gathers what it needs, and the caller may still adjust that context before start_multiplexer
 * consumes it and opens the ports.
 */
#include "server/startup/game_ports.hpp"

#include "server/web/routing/background_start.hpp"

namespace dravik::server::startup {

multiplexer::MultiplexerContext multiplexer_context(const AppState& state,
                                                    std::shared_ptr<net::RelayPortRegistry> relay_ports) {
  const auto config = state.config->current_server_config();
  multiplexer::MultiplexerContext context;
  context.config = state.config;
  context.tickets = state.join_tickets;
  context.registry = state.instances;
  // Captures the two handles instead of state, which is only a reference here and may be gone when
  // a wake is called.
  context.wake = [lifecycle = state.lifecycle, workers = state.workers](std::string id) {
    return web::routing::start_instance_on_workers(lifecycle, workers, std::move(id));
  };
  context.relay_ports = std::move(relay_ports);
  // These ports are copied once; a later configuration change does not alter the two fields.
  context.web_port = static_cast<std::uint16_t>(config.web_port);
  context.default_game_port = static_cast<std::uint16_t>(config.mc_port);
  return context;
}

std::shared_ptr<multiplexer::Multiplexer> start_multiplexer(const boost::asio::any_io_executor& executor,
                                                            const AppState& state,
                                                            multiplexer::MultiplexerContext context) {
  auto multiplexer = std::make_shared<multiplexer::Multiplexer>(executor, std::move(context));
  // The hook goes in before the instances are listed, so none can slip in between the listing and
  // the hook.
  state.instances->set_port_binder(multiplexer->port_binder());
  multiplexer->start_public(static_cast<std::uint16_t>(state.config->current_server_config().public_port));
  for (const auto& instance : state.instances->list_instances()) multiplexer->bind_instance(instance);
  return multiplexer;
}

}  // namespace dravik::server::startup
