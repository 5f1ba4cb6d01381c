#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/confined_path.hpp"
#include "core/model/instance_config.hpp"
#include "server/app_state.hpp"
#include "server/services/packs/packs_context.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kModContentType = "application/java-archive";
inline constexpr std::string_view kPackContentType = "application/zip";
inline constexpr std::string_view kModNotFound = "Mod not found: {}";
inline constexpr std::string_view kPackNotFound = "Pack not found";

// A mod jar or pack archive opened for a launcher, under its safe name.
struct LauncherDownload {
  core::fs::OwnedFd fd;
  std::uint64_t size = 0;
  std::string name;
  std::string_view content_type;
};

// The jar `requested` (as sent) of `instance`, or of the legacy server when
// none is given. Only what players are offered is served: the safe name must
// have a manifest row that launchers receive (not server-only), and the file
// is opened beneath the mods folder, so no link leads out. Anything else is
// 404 "Mod not found: {requested}"; 500 when the file cannot be read.
// Reads only. Blocking.
std::expected<LauncherDownload, ApiError> open_mod_download(const AppState& state, std::string_view requested,
                                                            const std::optional<core::model::InstanceConfig>& instance);

// The same for a shader or resource pack: the safe name must have a row in
// the manifest's list of that kind; otherwise 404 "Pack not found".
std::expected<LauncherDownload, ApiError> open_pack_download(const AppState& state, std::string_view requested,
                                                             services::PackKind kind,
                                                             const std::optional<core::model::InstanceConfig>& instance);

}  // namespace dravik::server::web::controllers::launcher
