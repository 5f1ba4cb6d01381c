/*
 * Turns a creation request into a registered instance with its own folder, ports and record. The
 * loader and JVM arguments are checked first, then ports are reserved, and only then is a folder
 * made, so a refusal up to that point leaves no folder behind. The record is saved to disk before
 * the manager learns of the instance, and from the folder's creation on, a failed step removes the
 * folder again.
 */
#include "server/instance/instance_creation.hpp"

#include <fmt/format.h>

#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/model/mod_loader_info.hpp"
#include "server/instance/instance_folder.hpp"
#include "core/model/jvm_args.hpp"
#include "core/text/whitespace.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

constexpr std::string_view kAllowedLoaders = "forge, neoforge, fabric, quilt, vanilla";

// Folder, content and record on disk; the folder goes again on failure.
std::expected<void, InstanceError> write_new_instance(const std::filesystem::path& instances_dir,
                                                      const std::filesystem::path& folder,
                                                      const InstanceConfig& config) {
  // The second step runs only when the first succeeded, so the first error is the one returned. On
  // failure the whole folder goes, so pass only a folder this creation has just made.
  auto written = create_content_folders(folder);
  if (written) written = core::model::save_instance_config(instances_dir, config);
  if (!written) remove_folder_made(folder);
  return written;
}

}  // namespace

InstanceError invalid_loader_error(std::string_view loader) {
  return InstanceError::invalid(fmt::format("Invalid mod loader '{}'. Allowed loaders: {}", loader, kAllowedLoaders));
}

std::expected<InstanceConfig, InstanceError> create_instance(InstanceManager& manager,
                                                             const CreateInstanceRequest& request) {
  const auto loader = core::model::parse_loader_type(request.loader);
  if (!loader) return std::unexpected(invalid_loader_error(request.loader));
  // Missing arguments are passed on as an empty string, so none and blank take the same path.
  auto java_args = core::model::sanitize_java_args(request.java_args.value_or(""), manager.host_total_memory());
  if (!java_args) return std::unexpected(java_args.error());
  auto ports = manager.reserve_new_instance_ports();
  if (!ports) return std::unexpected(ports.error());

  auto folder = create_new_instance_folder(manager.instances_dir(), core::model::new_instance_id,
                                           [&](const std::string& id) { return manager.is_registered(id); });
  if (!folder) return std::unexpected(folder.error());

  InstanceConfig config;
  config.id = folder->id;
  // A blank name is a missing one: the record keeps its default name.
  if (!core::text::trim(request.name).empty()) config.name = request.name;
  config.minecraft_version = request.minecraft_version;
  // Vanilla leaves mod_loader unset. For the others the name comes from the parsed type, so the
  // request's own spelling does not reach the record.
  if (*loader != core::model::LoaderType::vanilla) {
    config.mod_loader = core::model::ModLoaderInfo{std::string(core::model::loader_type_name(*loader)),
                                                   request.loader_version, std::nullopt};
  }
  // Both ports are read here because the reservation is moved into the manager further down.
  config.internal_mc_port = *ports->internal_port();
  config.external_mc_port = *ports->external_port();
  config.java_args = std::move(*java_args);
  config.auto_start = request.auto_start;

  if (auto written = write_new_instance(manager.instances_dir(), folder->path, config); !written) {
    return std::unexpected(written.error());
  }
  // The config is passed without a move, as the binding, the log line and the return value still
  // need it.
  auto inserted = manager.insert_new_instance(config, std::move(*ports), true);
  if (!inserted) {
    // write_new_instance cleans up only after its own failures, so a refused registration has to
    // remove the folder here.
    remove_folder_made(folder->path);
    return std::unexpected(inserted.error());
  }
  auto log = core::log::logger(kLogTarget);
  if (*inserted) log->info("Instance '{}' is now the active instance (first created)", config.name);
  manager.bind_new_instance(config);
  log->info("Created instance '{}' (MC {}, loader {}, loader version {}, internal port {}, external port {})",
            config.name, config.minecraft_version, request.loader, request.loader_version, config.internal_mc_port,
            config.external_mc_port);
  return config;
}

}  // namespace dravik::server::instance
