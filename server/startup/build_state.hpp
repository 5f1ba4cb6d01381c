#pragma once

#include <expected>
#include <memory>
#include <string>

#include "server/app_state.hpp"
#include "server/auth/password_hasher.hpp"
#include "server/config/environment.hpp"
#include "server/config/server_config.hpp"

namespace dravik::server::startup {

// What start-up decided besides the application state itself.
struct StartupChoices {
  // The execution driver in force: native unless a container driver connected.
  config::ExecutionDriverKind driver = config::ExecutionDriverKind::native;
};

struct BuiltState {
  AppState state;
  StartupChoices choices;
};

// What a test may build differently from the running panel.
struct BuildOverrides {
  // Hashes and checks the accounts' passwords; bcrypt at kBcryptCost when
  // null. Tests that run the whole panel pass a cheaper cost: every sign-in
  // otherwise spends a quarter of a second hashing.
  std::shared_ptr<const auth::PasswordHasher> hasher;
};

// Builds every long-lived service in order and assembles the application
// state. The error is the sentence start-up ends with.
std::expected<BuiltState, std::string> build_app_state(const config::EnvLookup& env,
                                                       const BuildOverrides& overrides = {});

}  // namespace dravik::server::startup
