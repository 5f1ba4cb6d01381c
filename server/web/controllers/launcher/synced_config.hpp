#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/confined_path.hpp"
#include "core/model/instance_config.hpp"
#include "server/app_state.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::routing;

// A config file opened for a launcher.
struct SyncedConfig {
  core::fs::OwnedFd fd;
  std::uint64_t size = 0;
  std::string content_type;
};

// The content type launchers get for a config file's name, by its extension
// (case-sensitive): JSON, TOML, YAML, else plain text; UTF-8 throughout.
std::string_view config_content_type(std::string_view file_name);

// The config file `path` (as sent) of `instance`, or of the first instance
// when none was chosen. The path must pass the config-sync rule (400
// "Invalid config path: ...") and be listed in the instance manifest's
// configs (404 otherwise: the folder also holds secrets such as
// rcon.password); it is opened beneath the server folder, from its config
// folder first. Blocking.
std::expected<SyncedConfig, ApiError> open_synced_config(const AppState& state, std::string_view path,
                                                         const std::optional<core::model::InstanceConfig>& instance);

}  // namespace dravik::server::web::controllers::launcher
