/*
 * Picks the console a connection attaches to and later sends commands to the server behind it. The
 * binding records the chosen instance id, and sending looks the process up by that id each time,
 * so a server restarted meanwhile is still reached.
 */
#include "server/web/controllers/console/console_binding.hpp"

#include "server/process/process_stop.hpp"

namespace dravik::server::web::controllers::console {

std::expected<ConsoleBinding, std::string> bind_console(const AppState& state,
                                                        const std::optional<std::string>& instance_id) {
  if (instance_id) {
    auto console = state.instances->get_or_create_console(*instance_id);
    if (!console) return std::unexpected(core::model::fmt_instance_error(console.error()));
    return ConsoleBinding{instance_id, std::move(*console)};
  }
  if (auto active = state.instances->active_instance_id()) {
    // If the active instance's console cannot be made, the error is dropped and the legacy console
    // is used; with an explicit id the same failure is reported.
    if (auto console = state.instances->get_or_create_console(*active)) return ConsoleBinding{active, std::move(*console)};
  }
  return ConsoleBinding{std::nullopt, state.console};
}

std::expected<void, process::ProcessError> send_to_bound_server(const AppState& state, const ConsoleBinding& binding,
                                                                std::string_view command) {
  const auto manager = binding.instance_id ? state.instances->get_process(*binding.instance_id) : state.process;
  if (!manager) return std::unexpected(process::ProcessError::not_running());
  return process::send_command(*manager, command);
}

}  // namespace dravik::server::web::controllers::console
