/*
 * Turns parsed create and clone bodies into the requests the instance layer works with, and logs a
 * warning about a copy that may share its source's RCON port. A create checks presence, then the
 * loader, then both versions, and calls the registry only once all have passed. A clone body is
 * converted but not run here, so its caller passes the result on. Texts that may be left out go
 * through one helper, which makes blank mean the same as absent.
 */
#include "server/web/controllers/instances/instance_create_clone.hpp"

#include <fmt/format.h>

#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/model/mod_loader_info.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/instance/instance_creation.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/controllers/instances/instance_views.hpp"
#include "server/web/controllers/instances/log_target.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

namespace {

// Nullopt for text that is absent, empty or only whitespace, so callers test one case: "  -Xmx4G "
// gives "-Xmx4G", "   " gives nullopt.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = core::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

ApiError invalid_loader_type(std::string_view trimmed) {
  return ApiError::bad_request(fmt::format("Invalid loaderType '{}'. Allowed loaders: {}", trimmed, kAllowedLoaderList));
}

std::expected<nlohmann::json, ApiError> create_instance_from_request(instance::InstanceManager& instances,
                                                                     const CreateRequest& request) {
  // Tests presence only. The three dereferences below rely on it; a blank name passes here and
  // goes on as an empty string.
  if (!request.name || !request.mc_version || !request.loader_type) {
    return std::unexpected(ApiError::bad_request(std::string(kCreateRequiredMessage)));
  }
  const std::string loader_text = core::text::trim(*request.loader_type);
  const auto loader = core::model::parse_loader_type(loader_text);
  if (!loader) return std::unexpected(invalid_loader_type(loader_text));

  instance::CreateInstanceRequest create;
  create.name = core::text::trim(*request.name);
  create.minecraft_version = core::text::trim(*request.mc_version);
  if (auto valid = check_version_text("mcVersion", create.minecraft_version); !valid) {
    return std::unexpected(valid.error());
  }
  // Stores the parsed loader's own name rather than the client's spelling.
  create.loader = std::string(core::model::loader_type_name(*loader));
  // Absent and blank both become an empty string, which skips the check below, since that check
  // asks for at least one character.
  create.loader_version = core::text::trim(request.loader_version.value_or(""));
  if (!create.loader_version.empty()) {
    if (auto valid = check_version_text("loaderVersion", create.loader_version); !valid) {
      return std::unexpected(valid.error());
    }
  }
  create.java_args = non_blank_trimmed(request.java_args);
  // Presence decides, not truth: autoStart false with autoStartServer true gives false.
  create.auto_start = requested_auto_start(request).value_or(false);

  auto created = instance::create_instance(instances, create);
  if (!created) return std::unexpected(api_error_from_registry_error(created.error()));
  // The view is built from the registry's current entry. If the lookup fails, the config just
  // returned by the creation stands in, so a finished creation is still answered as one.
  auto current = instances.get_instance(created->id);
  return build_instance_view(instances, current ? *current : *created);
}

std::expected<instance::CloneInstanceRequest, ApiError> clone_request_from(const CloneRequest& request) {
  instance::CloneInstanceRequest clone;
  clone.name = request.name;
  clone.loader_type = request.loader_type;
  clone.copy_world = request.copy_world;
  clone.copy_mods = request.copy_mods;
  // A blank version leaves loader_version as the clone request initialises it. Name and loader
  // type are handed over untrimmed.
  if (auto version = non_blank_trimmed(request.loader_version)) {
    if (auto valid = check_version_text("loaderVersion", *version); !valid) return std::unexpected(valid.error());
    clone.loader_version = std::move(*version);
  }
  return clone;
}

// Best effort: it returns nothing, and a missing folder path, unreadable properties or an absent
// enable-rcon key ends it silently, so it cannot turn a clone into an error.
void warn_if_rcon_shared(const instance::InstanceManager& instances, const core::model::InstanceConfig& copy,
                         std::string_view source_id) {
  const auto folder = core::model::instance_folder(instances.instances_dir(), copy.id);
  if (!folder) return;
  const auto properties = core::model::read_server_properties(*folder / "server" / "server.properties");
  if (!properties) return;
  const auto rcon = properties->value("enable-rcon");
  if (!rcon || core::text::ascii_lower(*rcon) != "true") return;
  // 25575 is Minecraft's default RCON port, reported when the copy has no rcon.port line.
  core::log::logger(kLogTarget)
      ->warn("Instance '{}' (id: {}) was cloned from {} with RCON enabled; it shares the RCON port {} until "
             "rcon.port is changed",
             copy.name, copy.id, source_id, properties->value("rcon.port").value_or("25575"));
}

}  // namespace dravik::server::web::controllers::instances
