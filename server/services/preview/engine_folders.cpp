#include "server/services/preview/engine_folders.hpp"

namespace dravik::server::services::preview {

std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path&, const std::filesystem::path&) {
  return std::unexpected(std::string("not built"));
}

std::expected<void, std::string> prepare_seed_cache_dir(process::PropertiesLocks&, const std::filesystem::path&,
                                                        const std::filesystem::path&, const std::filesystem::path&,
                                                        const WorldPreviewRequest&, std::uint16_t) {
  return std::unexpected(std::string("not built"));
}

void copy_terrain_mods(const std::filesystem::path&, const std::filesystem::path&, const WorldPreviewRequest&) {}

}  // namespace dravik::server::services::preview
