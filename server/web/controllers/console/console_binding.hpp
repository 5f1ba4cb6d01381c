#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/process/process_state.hpp"

namespace dravik::server::web::controllers::console {

// The server a console connection shows and commands, fixed when it
// attaches, so a change of the active instance never sends its commands
// elsewhere.
struct ConsoleBinding {
  std::optional<std::string> instance_id;  // none: the legacy single server
  std::shared_ptr<process::ServerConsole> console;
};

// With an id, that instance's console (the registry's sentence when there is
// none); without, the active instance's, else the legacy server's.
std::expected<ConsoleBinding, std::string> bind_console(const AppState& state,
                                                        const std::optional<std::string>& instance_id);

// Writes one command to the bound server: "Server is not running" when no
// process of it runs, a refusal for a command of several lines. Blocking.
std::expected<void, process::ProcessError> send_to_bound_server(const AppState& state, const ConsoleBinding& binding,
                                                                std::string_view command);

}  // namespace dravik::server::web::controllers::console
