/*
 * Serves the player lists, console commands, bans and pardons of one instance, answering with JSON
 * or an ApiError. The exported functions resolve the server folder first, so an unknown id fails
 * before anything is sent or written. Lists come from files and plain commands go to the console,
 * while a ban or pardon picks its way by the server's state: console when running, file edit under
 * a lock and a starting mark when stopped, console again when that mark is refused. A line that
 * could not be delivered is still a normal reply, with `sent` false.
 */
#include "server/web/controllers/players/instance_player_admin.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/case.hpp"
#include "server/players/player_files.hpp"
#include "server/process/process_stop.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/controllers/players/player_rules.hpp"

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::controllers::instances;

using namespace dravik::server::web::routing;

namespace fs = std::filesystem;
using nlohmann::json;
namespace {

using PlayerReply = std::expected<json, ApiError>;

constexpr std::string_view kServerFolder = "server";
constexpr std::string_view kPropertiesFile = "server.properties";
constexpr std::string_view kOnlineModeKey = "online-mode";

// Fails in two ways: the registry does not know the id, or no folder can be derived for it, which
// is answered as not found. The path is only put together here, so callers must cope with a server
// folder that does not exist.
std::expected<fs::path, ApiError> server_dir_of(const instance::InstanceManager& instances, const std::string& id) {
  auto config = instances.get_instance(id);
  if (!config) return std::unexpected(api_error_from_registry_error(config.error()));
  const auto folder = core::model::instance_folder(instances.instances_dir(), config->id);
  if (!folder) return std::unexpected(ApiError::not_found("Instance not found: " + id));
  return *folder / kServerFolder;
}

// Never yields an ApiError: a command that went nowhere is reported inside the result.
json send_console_command(const instance::InstanceManager& instances, const std::string& id,
                          const std::string& command) {
  const auto manager = instances.get_process(id);
  // Asked first so that a stopped server gets the message meant for player management. The server
  // can still stop between this check and the write, and then the process error's own text is
  // reported.
  if (!manager || !manager->is_running()) return command_result_json(command, false, std::string(kNotRunningForPlayers));
  if (auto sent = process::send_command(*manager, command); !sent) {
    return command_result_json(command, false, process::process_error_message(sent.error()));
  }
  return command_result_json(command, true);
}

// The game checks accounts unless online-mode is false (the last line wins;
// a missing file or key counts as true).
bool online_mode(const fs::path& server_dir) {
  auto properties = core::model::read_server_properties(server_dir / kPropertiesFile);
  if (!properties) return true;
  const auto value = properties->value(kOnlineModeKey);
  // Only the word false, in whatever case, turns the check off: "FALSE" gives offline mode, while
  // "no" or an empty value still counts as online.
  return !value || core::text::ascii_lower(*value) != "false";
}

// Maps the outcome of a file edit to a status: a conflict when the lists or the player's history
// do not allow it, a bad request when the entry itself is too long, and an internal error for file
// trouble.
ApiError offline_edit_error(const server::players::OfflineEditError& error) {
  using Kind = server::players::OfflineEditError::Kind;
  switch (error.kind) {
    case Kind::NeverJoined:
    case Kind::ListFull:
      return ApiError::conflict(error.message);
    case Kind::EntryTooLong:
      return ApiError::bad_request(error.message);
    case Kind::File:
      break;
  }
  return ApiError::internal(error.message);
}

// Runs `edit` while the instance guard and the starting mark keep deletes
// and starts away from its files; nothing when the mark is refused (the
// server starts, runs, stops or an operation such as a clone holds it).
template <class Edit>
std::optional<PlayerReply> while_no_start(instance::InstanceManager& instances, const std::string& id, Edit edit) {
  // Declared before the mark's cleaner, so it is destroyed after it: the mark is cleared while the
  // instance is still locked.
  auto guard = instances.lock_instance(id);
  if (!guard) return PlayerReply(std::unexpected(api_error_from_registry_error(guard.error())));
  // A restore or a delete replaces or removes the files an edit now would change.
  if (auto busy = instances.files_conflict(id)) return PlayerReply(std::unexpected(api_error_from_registry_error(*busy)));
  // An empty optional means "not done, use another way", unlike an error reply, which is final.
  // The conflict check comes earlier, so its return leaves no mark behind.
  if (!instances.try_mark_starting(id)) return std::nullopt;
  // Clears the mark on every way out, also when `edit` throws. It is created only once the mark is
  // ours, so a refused attempt never clears a mark set by someone else.
  struct ClearMark {
    instance::InstanceManager& instances;
    const std::string& id;
    ~ClearMark() { instances.clear_starting(id); }
  } clear{instances, id};
  return edit();
}

}  // namespace

// An unreadable file is no ApiError here: the reason travels in the body beside the entries.
PlayerReply instance_player_list(const instance::InstanceManager& instances, const std::string& id,
                           std::string_view file_name) {
  auto dir = server_dir_of(instances, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return player_list_json(server::players::read_player_list(*dir, file_name));
}

PlayerReply instance_player_command(const instance::InstanceManager& instances, const std::string& id,
                              const std::string& command) {
  // The path itself is not used; the lookup is there to turn an unknown id into an error instead
  // of a "not running" result.
  if (auto dir = server_dir_of(instances, id); !dir) return std::unexpected(std::move(dir.error()));
  return send_console_command(instances, id, command);
}

PlayerReply ban_instance_player(instance::InstanceManager& instances, const std::string& id, const std::string& name,
                          const std::string& cleaned_reason, std::chrono::system_clock::time_point now) {
  auto dir = server_dir_of(instances, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Built before the branches because both console paths need it. Player_1 with the reason "spam"
  // gives "ban Player_1 spam", and with no reason "ban Player_1", since the suffix brings its own
  // space.
  const std::string command = fmt::format(fmt::runtime(kBanCommand), name, reason_suffix(cleaned_reason));
  // Asked without the lock, so the answer may be out of date a moment later; the starting mark
  // below settles it before a file is touched.
  if (instances.is_instance_running(id)) return send_console_command(instances, id, command);
  auto offline = while_no_start(instances, id, [&]() -> PlayerReply {
    // An empty reason is passed as absent, not as empty text. The online mode is read in here,
    // under the mark, so it belongs to the same stopped server whose files are edited.
    server::players::OfflineBan ban{.name = name,
                                    .reason = cleaned_reason.empty() ? std::nullopt : std::optional(cleaned_reason),
                                    .created = server::players::ban_timestamp(now),
                                    .online_mode = online_mode(*dir)};
    if (auto banned = server::players::ban_player_offline(*dir, ban); !banned) {
      return std::unexpected(offline_edit_error(banned.error()));
    }
    core::log::logger("dravik_server::players")->info("Banned {} (offline, instance {})", name, id);
    return json{{"offline", true}, {"ok", true}};
  });
  // A failed edit also ends here and is not tried again through the console.
  if (offline) return std::move(*offline);
  // Reached only when the mark was refused. If the server is still not running by now, the result
  // says so with `sent` false.
  return send_console_command(instances, id, command);
}

// Follows the same three ways as a ban, with the bare name kept for the file edit and the
// formatted line for the console.
PlayerReply pardon_instance_player(instance::InstanceManager& instances, const std::string& id, const std::string& name) {
  auto dir = server_dir_of(instances, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string command = fmt::format(fmt::runtime(kPardonCommand), name);
  if (instances.is_instance_running(id)) return send_console_command(instances, id, command);
  auto offline = while_no_start(instances, id, [&]() -> PlayerReply {
    auto removed = server::players::unban_player_offline(*dir, name);
    if (!removed) return std::unexpected(offline_edit_error(removed.error()));
    // Lifting a ban that was not there still succeeds, with `removed` false.
    return json{{"offline", true}, {"ok", true}, {"removed", *removed}};
  });
  if (offline) return std::move(*offline);
  return send_console_command(instances, id, command);
}

}  // namespace dravik::server::web::controllers::players
