#include "core/world/world_layout_migration.hpp"

namespace dravik::core::world {

bool uses_unified_layout(std::string_view) { return false; }

bool keep_enabled_datapack(const NbtValue&) { return true; }

NbtCompound build_world_gen_settings(std::int64_t, std::int32_t) { return {}; }

std::expected<std::vector<std::string>, WorldFsError> migrate_world_layout(const std::filesystem::path&,
                                                                           const std::filesystem::path&,
                                                                           std::string_view) {
  return std::vector<std::string>{};
}

}  // namespace dravik::core::world
