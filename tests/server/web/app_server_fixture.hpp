#pragma once

// The application state and admin router exactly as start-up builds them,
// over a temporary data directory, served on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/password/bcrypt.hpp"
#include "server/auth/password_hasher.hpp"
#include "server/startup/build_state.hpp"
#include "server/startup/worker_pools.hpp"
#include "server/web/app.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {

class AppServerFixture : public ::testing::Test {
 protected:
  // Work still on the pools posts its answer to the event loop: it lands
  // before the loop goes away with the server.
  ~AppServerFixture() override { server::startup::shut_down_worker_pools(state_); }

  // `extra_env`: variables the panel would read besides its data directory;
  // `adjust` may swap a service of the built state before the router takes it.
  void start_app(std::map<std::string, std::string> extra_env = {},
                 const std::function<void(server::AppState&)>& adjust = {}) {
    extra_env["TOVRIN_DATA_DIR"] = (dir_ / "data").string();
    // libcurl reads its proxy from the process environment: a closed
    // loopback port makes every outgoing request fail at once, and no name
    // lookup leaves the machine.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) ::setenv(name, proxy_.c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    auto built = server::startup::build_app_state(
        [env = std::move(extra_env)](std::string_view name) -> std::optional<std::string> {
          auto found = env.find(std::string(name));
          if (found == env.end()) return std::nullopt;
          return found->second;
        },
        {.hasher = hasher_});
    ASSERT_TRUE(built) << built.error();
    state_ = built->state;
    if (adjust) adjust(state_);
    auto router = server::web::build_router(state_, hooks_);
    ASSERT_TRUE(router) << router.error();
    server_ = std::make_unique<TestServer>((*router)->service(), server::web::http::ListenerLimits{}, relay_ports_);
  }

  // Ends the running app the way its process would end (workers finish,
  // the listener closes, every service is dropped) and builds it again over
  // the same data directory: what survives is what the panel keeps on disk.
  void restart_app(std::map<std::string, std::string> extra_env = {},
                   const std::function<void(server::AppState&)>& adjust = {}) {
    server::startup::shut_down_worker_pools(state_);
    server_.reset();
    state_ = {};
    start_app(std::move(extra_env), adjust);
  }

  // Real bcrypt at its lowest cost: every sign-in, password change and first
  // admin of these tests hashes as the panel does, without its slowness.
  static std::shared_ptr<const server::auth::PasswordHasher> cheap_hasher() {
    static const auto hasher = server::auth::BcryptHasher::create(core::password::kBcryptMinCost);
    return hasher ? *hasher : nullptr;
  }

  // The hasher start_app builds the panel with; null for the panel's own
  // cost, which a test of how slow checks queue sets before start_app.
  std::shared_ptr<const server::auth::PasswordHasher> hasher_ = cheap_hasher();

  TempDir dir_;
  std::string proxy_ = "http://127.0.0.1:9";
  // What start-up would pass the router besides the state.
  server::web::AppRouterHooks hooks_;
  server::AppState state_;
  // Believed by the listener, as start-up wires it; empty unless a test relays.
  std::shared_ptr<server::net::RelayPortRegistry> relay_ports_ = std::make_shared<server::net::RelayPortRegistry>();
  std::unique_ptr<TestServer> server_;
};

}  // namespace dravik::tests
