#include "server/startup/serving.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <fmt/format.h>

#include "core/log/logging.hpp"

namespace dravik::server::startup {

namespace asio = boost::asio;

namespace {

// Until the routes exist every path is answered 404.
web::Handler not_found_handler() {
  return [](web::Request request, web::ConnectionInfo) -> asio::awaitable<web::Response> {
    co_return web::not_found_response(request);
  };
}

}  // namespace

std::expected<Serving, std::string> start_serving(const asio::any_io_executor& executor,
                                                  const AppState& state) {
  auto log = core::log::logger("dravik_server");
  auto config = state.config->current_server_config();
  auto admin_port = static_cast<std::uint16_t>(config.web_port);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), admin_port);
  auto acceptor = web::bind_listener(executor, endpoint);
  if (!acceptor) {
    return std::unexpected(fmt::format("Could not bind the admin listener on 127.0.0.1:{}: {}",
                                       config.web_port, acceptor.error().message()));
  }
  log->info("Admin web server listening on 127.0.0.1:{}", config.web_port);

  Serving serving;
  serving.gate = state.shutdown_gate;
  serving.admin = std::make_shared<web::HttpServer>(executor, std::move(*acceptor), not_found_handler());
  serving.admin->start();

  config = state.config->current_server_config();
  log->info("Server manager ready. Public port: {}, data dir: {}", config.public_port,
            state.config->data_dir().string());
  return serving;
}

asio::awaitable<void> shut_down(Serving& serving) {
  core::log::logger("dravik_server")->info("Shutting down...");
  if (serving.admin) serving.admin->stop();
  if (serving.gate) serving.gate->close();
  co_return;
}

}  // namespace dravik::server::startup
