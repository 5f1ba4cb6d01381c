#include "core/world/world_moves.hpp"

namespace dravik::core::world {

std::expected<std::uint64_t, WorldFsError> move_dir_recursive(const std::filesystem::path&,
                                                              const std::filesystem::path&,
                                                              const std::filesystem::path&) {
  return 0;
}

std::expected<std::uint64_t, WorldFsError> move_dimension_folders(const std::filesystem::path&,
                                                                  const std::filesystem::path&,
                                                                  const std::filesystem::path&) {
  return 0;
}

std::expected<bool, WorldFsError> remove_empty_tree(const std::filesystem::path&, const std::filesystem::path&) {
  return false;
}

}  // namespace dravik::core::world
