#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "server/app_state.hpp"
#include "server/web/http_listener.hpp"

namespace dravik::server::startup {

// What the start-up task holds while the panel serves, and stops at shutdown.
struct Serving {
  std::shared_ptr<web::HttpServer> admin;
  std::shared_ptr<runtime::ShutdownGate> gate;
};

// Binds the admin listener on 127.0.0.1 at webPort and serves on it, then
// logs the ready line. The error (the port cannot be bound) ends start-up
// before anything listens.
std::expected<Serving, std::string> start_serving(const boost::asio::any_io_executor& executor,
                                                  const AppState& state);

// The orderly shutdown: listeners are closed and the gate shut first, so
// nothing new arrives and no server starts, then the servers are stopped.
boost::asio::awaitable<void> shut_down(Serving& serving);

}  // namespace dravik::server::startup
