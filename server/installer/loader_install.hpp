#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/model/mod_loader_info.hpp"
#include "server/installer/install_context.hpp"

namespace dravik::server::installer {

// The routes of the loaders that download their server (Forge and NeoForge
// run an installer: forge_install.hpp). Each checks every version it puts
// into a URL or path first.

// The game's server jar from the Mojang manifest, checked against the
// version document's SHA-1, to `server_jar`.
InstallResult install_vanilla(const InstallContext& context, const std::filesystem::path& server_jar,
                              std::string_view minecraft_version);

// The Fabric server launcher for the game, loader and newest installer
// version, stored as `server_jar` (Fabric publishes no digest for it).
InstallResult install_fabric(const InstallContext& context, const std::filesystem::path& server_jar,
                             std::string_view minecraft_version, const core::model::ModLoaderInfo& loader);

// The Quilt installer (cached, checked against its published SHA-1) run in
// and into `target_dir`, the install's own folder.
InstallResult install_quilt(const InstallContext& context, const std::filesystem::path& target_dir,
                            const std::filesystem::path& installers_cache_dir, std::string_view minecraft_version,
                            const core::model::ModLoaderInfo& loader);

// The configured loader version, or for a blank one the first version the
// meta service at `base` lists for the game version.
std::expected<std::string, std::string> resolve_loader_version(const InstallContext& context,
                                                               std::string_view minecraft_version,
                                                               std::string_view base,
                                                               const core::model::ModLoaderInfo& loader);

}  // namespace dravik::server::installer
