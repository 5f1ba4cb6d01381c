#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/model/instance_config.hpp"
#include "server/app_state.hpp"

namespace dravik::server::web::controllers::launcher {

// A stored branding address as launchers get it: with "?v=" and the SHA-1
// appended unless it already carries a version.
std::optional<std::string> versioned_url(const std::optional<std::string>& url, const std::optional<std::string>& sha1);

// The status object launchers poll: the instance form when an instance was
// resolved, else the legacy single server's. Never fails. Blocking (reads
// server.properties and the manifest).
nlohmann::json build_status_json(const AppState& state, const std::optional<core::model::InstanceConfig>& instance);

}  // namespace dravik::server::web::controllers::launcher
