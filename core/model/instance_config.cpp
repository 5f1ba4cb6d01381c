/*
 * Reads an InstanceConfig from JSON text, writes it back and edits its mod loader. Reader and
 * serializer list the same keys separately, so a new field has to be added to both or it is lost
 * on the next save. The two loader setters change only the struct in memory; save_instance_config
 * has to follow for the change to reach the disk.
 */
#include "core/model/instance_config.hpp"

#include <nlohmann/json.hpp>

#include "core/fs/atomic_file.hpp"
#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"
#include "core/model/instance_id.hpp"
#include "core/text/case.hpp"

namespace dravik::core::model {
namespace {

constexpr std::string_view kVanilla = "vanilla";
constexpr mode_t kInstanceFileMode = 0644;

json::Result<InstanceConfig> read_config_node(const json::Node& node, std::optional<std::string_view> fallback_id) {
  InstanceConfig config;
  // Tells a missing "id" from an empty one: config.id alone looks the same in both cases, and only
  // a missing key is filled in below.
  bool id_present = false;
  json::ObjectReader reader{"InstanceConfig", node};
  reader.custom(
      "id",
      [&](const json::Node& value) {
        id_present = true;
        return json::read(value, config.id);
      },
      json::Presence::Defaulted);
  reader.defaulted("name", config.name);
  reader.defaulted("minecraftVersion", config.minecraft_version);
  reader.optional("modLoader", config.mod_loader, read_mod_loader_info);
  // The one required key: without it the read fails, whereas the other fields may be absent.
  reader.required("internalMcPort", config.internal_mc_port);
  reader.defaulted("externalMcPort", config.external_mc_port);
  reader.defaulted("javaArgs", config.java_args);
  reader.defaulted("autoStart", config.auto_start);
  reader.defaulted("backupFrequency", config.backup_frequency);
  reader.defaulted("backupTime", config.backup_time);
  reader.defaulted("backupRetention", config.backup_retention);
  reader.defaulted("idleShutdownEnabled", config.idle_shutdown_enabled);
  reader.defaulted("idleShutdownMinutes", config.idle_shutdown_minutes);
  reader.optional("lastShutdownReason", config.last_shutdown_reason);
  reader.optional("subdomain", config.subdomain);
  auto record = reader.finish(config);
  // Runs only after a successful read and sets the id on the record that is returned. A newly made
  // id exists only there until the config is saved.
  if (record && !id_present) record->id = fallback_id ? std::string(*fallback_id) : new_instance_id();
  return record;
}

}  // namespace

json::Result<InstanceConfig> read_instance_config(std::string_view text, std::optional<std::string_view> fallback_id) {
  return json::read_text(text, [&](const json::Node& node) { return read_config_node(node, fallback_id); });
}

std::string serialize_instance_config(const InstanceConfig& config) {
  // ordered_json keeps insertion order, so the order of these lines is the order of the keys in
  // the file.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = config.id;
  object["name"] = config.name;
  object["minecraftVersion"] = config.minecraft_version;
  if (config.mod_loader) object["modLoader"] = write_mod_loader_info(*config.mod_loader);
  object["internalMcPort"] = config.internal_mc_port;
  object["externalMcPort"] = config.external_mc_port;
  object["javaArgs"] = config.java_args;
  object["autoStart"] = config.auto_start;
  object["backupFrequency"] = config.backup_frequency;
  object["backupTime"] = config.backup_time;
  object["backupRetention"] = config.backup_retention;
  object["idleShutdownEnabled"] = config.idle_shutdown_enabled;
  object["idleShutdownMinutes"] = config.idle_shutdown_minutes;
  // Written as null when unset, unlike modLoader and subdomain, whose keys are left out.
  object["lastShutdownReason"] =
      config.last_shutdown_reason ? nlohmann::ordered_json(*config.last_shutdown_reason) : nlohmann::ordered_json();
  if (config.subdomain) object["subdomain"] = *config.subdomain;
  return json::to_pretty(object);
}

std::expected<void, InstanceError> save_instance_config(const std::filesystem::path& instances_dir,
                                                        const InstanceConfig& config) {
  // The id becomes part of the path, so it is checked before anything is written.
  auto folder = instance_folder(instances_dir, config.id);
  if (!folder) return std::unexpected(InstanceError::invalid("The instance id is not valid."));
  auto written = fs::write_file_atomic(*folder / kInstanceFileName, serialize_instance_config(config),
                                       kInstanceFileMode);
  if (!written) return std::unexpected(InstanceError::io(written.error()));
  return {};
}

// "vanilla" in any ASCII case drops the loader together with its version. Any other name keeps the
// version already set, or starts with an empty one.
void set_loader_type(InstanceConfig& config, std::string_view name) {
  if (text::ascii_lower(name) == kVanilla) {
    config.mod_loader.reset();
  } else if (!config.mod_loader) {
    config.mod_loader = ModLoaderInfo{std::string(name), "", std::nullopt};
  } else {
    config.mod_loader->type = std::string(name);
  }
}

void set_loader_version(InstanceConfig& config, std::string_view version) {
  if (!config.mod_loader) {
    // Type "vanilla" is a placeholder until set_loader_type names a loader. For other loaders the
    // two setters can therefore run in either order, but setting "vanilla" last discards the
    // version.
    config.mod_loader = ModLoaderInfo{std::string(kVanilla), std::string(version), std::nullopt};
  } else {
    config.mod_loader->version = std::string(version);
  }
}

}  // namespace dravik::core::model
