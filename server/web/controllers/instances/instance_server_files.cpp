/*
 * Serves an instance's EULA state and its server.properties to the web API, turning registry and
 * file errors into ApiError values. Reads go from the id to the instance folder and then to the
 * file, and a file that is not there gives an empty result. Saves check the request first, then
 * resolve the server folder, and do the whole read, change and write under that folder's
 * properties lock. The check and the write are separate functions, so the general settings update
 * can refuse bad entries early and write them later among its other changes.
 */
#include "server/web/controllers/instances/instance_server_files.hpp"

#include <system_error>

#include "core/model/instance_id.hpp"
#include "core/model/server_properties.hpp"
#include "server/instance/instance_settings.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

namespace {

namespace fs = std::filesystem;

constexpr const char* kPropertiesFile = "server.properties";

// Finds the folder through the registry record, so an unknown id is refused before a path is
// built, and the path comes from the record's own id. A record whose folder cannot be derived is
// answered as not found too.
std::expected<fs::path, ApiError> instance_folder_of(const instance::InstanceManager& instances,
                                                     const std::string& id) {
  auto config = instances.get_instance(id);
  if (!config) return std::unexpected(api_error_from_registry_error(config.error()));
  auto folder = core::model::instance_folder(instances.instances_dir(), config->id);
  if (!folder) return std::unexpected(ApiError::not_found("Instance not found: " + id));
  return std::move(*folder);
}

// A file that is missing or not a regular file reads as an empty one.
std::expected<core::model::ServerProperties, ApiError> load_properties(const fs::path& path) {
  // With an error code passed in, the check reports trouble as false instead of throwing. A path
  // that cannot be examined therefore also counts as having no properties.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return core::model::ServerProperties{};
  auto properties = core::model::read_server_properties(path);
  if (!properties) return std::unexpected(map_io_error(properties.error()));
  return std::move(*properties);
}

}  // namespace

std::expected<nlohmann::json, ApiError> read_eula_state(const instance::InstanceManager& instances,
                                                        const std::string& id) {
  // The folder itself is not used; the lookup is here for its refusal. The acceptance check
  // returns a plain value with no error, so without this step an unknown id would not be answered
  // as not found.
  if (auto folder = instance_folder_of(instances, id); !folder) return std::unexpected(folder.error());
  return nlohmann::json{{"accepted", instance::is_eula_accepted(instances.instances_dir(), id)},
                        {"eulaUrl", kEulaUrl}};
}

std::expected<nlohmann::json, ApiError> accept_eula(instance::InstanceManager& instances, const std::string& id,
                                                    const EulaRequest& request) {
  if (!request.accepted) return std::unexpected(ApiError::bad_request(std::string(kEulaRefusalMessage)));
  if (auto written = instance::write_eula_accepted(instances, id); !written) {
    return std::unexpected(api_error_from_registry_error(written.error()));
  }
  return nlohmann::json{{"accepted", true}};
}

std::expected<nlohmann::json, ApiError> read_instance_properties(const instance::InstanceManager& instances,
                                                                 const std::string& id) {
  auto folder = instance_folder_of(instances, id);
  if (!folder) return std::unexpected(folder.error());
  auto properties = load_properties(*folder / kServerFolder / kPropertiesFile);
  if (!properties) return std::unexpected(properties.error());
  // Starting from an explicit object makes a file without entries answer {}; a default-constructed
  // JSON value would answer null.
  nlohmann::json values = nlohmann::json::object();
  // A later line of a key wins; a key repeated on a million lines is still
  // one value here, not a million replaced ones.
  for (const auto& [key, value] : properties->last_values()) values[std::string(key)] = std::string(value);
  return nlohmann::json{{"properties", std::move(values)}};
}

std::expected<void, ApiError> check_property_entries(const std::map<std::string, std::string>& entries) {
  for (const auto& [key, value] : entries) {
    // The map is walked in key order and the first refused entry ends the check, so a request with
    // several bad entries is told about the one with the lowest key.
    if (auto allowed = instance::check_property_change(key, value); !allowed) {
      return std::unexpected(api_error_from_registry_error(allowed.error()));
    }
  }
  return {};
}

std::expected<void, ApiError> apply_property_entries(process::PropertiesLocks& locks, const fs::path& server_dir,
                                                     const std::map<std::string, std::string>& entries) {
  const fs::path path = server_dir / kPropertiesFile;
  // Taken before the file is read and held until return, because the file is written back whole.
  // If two saves both read first, the second write would drop the entries of the first.
  const auto lock = locks.lock(server_dir);
  if (!lock) return std::unexpected(ApiError::conflict(std::string(process::kPropertiesBusyMessage)));
  auto properties = load_properties(path);
  if (!properties) return std::unexpected(properties.error());
  // Checked before anything was written; a refusal here is a bug.
  if (auto set = core::model::set_server_properties(*properties, entries); !set) {
    return std::unexpected(ApiError::bad_request(set.error()));
  }
  // This writes the loaded properties with the entries set in them. A failed load has returned
  // above, so a file that exists but could not be read is not replaced by one holding just the new
  // entries.
  if (auto written = core::model::write_server_properties(*properties, path); !written) {
    return std::unexpected(map_io_error(written.error()));
  }
  return {};
}

std::expected<nlohmann::json, ApiError> save_instance_properties(const instance::InstanceManager& instances,
                                                                 const std::string& id,
                                                                 const ServerPropertiesRequest& request) {
  if (!request.properties || request.properties->empty()) {
    return std::unexpected(ApiError::bad_request(std::string(kPropertiesRequiredMessage)));
  }
  // Must come before the folder is resolved and the lock taken, since apply_property_entries
  // relies on entries that have passed this check.
  if (auto valid = check_property_entries(*request.properties); !valid) return std::unexpected(valid.error());
  auto server_dir = resolve_instance_server_dir(instances, id);
  if (!server_dir) return std::unexpected(server_dir.error());
  if (auto applied = apply_property_entries(*instances.properties_locks(), *server_dir, *request.properties);
      !applied) {
    return std::unexpected(applied.error());
  }
  return nlohmann::json{{"ok", true}};
}

}  // namespace dravik::server::web::controllers::instances
