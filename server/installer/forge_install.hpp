#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/mod_loader_info.hpp"
#include "server/installer/install_context.hpp"

namespace dravik::server::installer {

// Fetches (or reuses from the cache) the Forge or NeoForge installer for the
// game and loader version and runs it headless in and into `target_dir`,
// the install's own folder.
InstallResult install_forge_family(const InstallContext& context, const std::filesystem::path& target_dir,
                                   const std::filesystem::path& installers_cache_dir,
                                   std::string_view minecraft_version, const core::model::ModLoaderInfo& loader,
                                   bool neoforge);

// Refuses a Forge or NeoForge folder whose installed argument file targets
// another game version than the configured one; other loaders pass.
InstallResult check_forge_target_version(const std::filesystem::path& server_dir,
                                         std::string_view minecraft_version,
                                         const core::model::ModLoaderInfo& loader);

}  // namespace dravik::server::installer
