#pragma once

#include <expected>
#include <string>

#include "server/app_state.hpp"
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

// Builds every long-lived service in order and assembles the application
// state. The error is the sentence start-up ends with.
std::expected<BuiltState, std::string> build_app_state(const config::EnvLookup& env);

}  // namespace dravik::server::startup
