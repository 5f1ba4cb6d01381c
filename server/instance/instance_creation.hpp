#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/instance_config.hpp"
#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

struct CreateInstanceRequest {
  std::string name;
  std::string minecraft_version;
  std::string loader;          // a loader name, e.g. "Fabric"
  std::string loader_version;  // may be empty
  std::optional<std::string> java_args;  // none or blank: "-Xms2G -Xmx4G"
  bool auto_start = false;
};

// "Invalid mod loader '{}'. Allowed loaders: forge, neoforge, fabric, quilt, vanilla".
InstanceError invalid_loader_error(std::string_view loader);

// Makes a new, empty instance: checks loader and JVM arguments (with the
// heap), reserves two ports, creates the folder with `mods` and `server`
// exclusively under a fresh id, writes instance.json, registers the record
// (the first one becomes active) and asks the port binder to serve it. A
// failure after the folder was made removes that folder. Blocking file work.
std::expected<InstanceConfig, InstanceError> create_instance(InstanceManager& manager,
                                                             const CreateInstanceRequest& request);

}  // namespace dravik::server::instance
