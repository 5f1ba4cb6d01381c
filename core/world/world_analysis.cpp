#include "core/world/world_analysis.hpp"

namespace dravik::core::world {

std::optional<std::filesystem::path> find_world_dir(const std::filesystem::path&, std::optional<std::string_view>) {
  return std::nullopt;
}

WorldFolderAnalysis analyze_world_folder(const std::filesystem::path&, const std::filesystem::path&) { return {}; }

bool is_world_folder(const std::filesystem::path&) { return false; }

std::uint64_t count_files_with_extension(const std::filesystem::path&, std::string_view) { return 0; }

std::uint64_t count_region_files(const std::filesystem::path& folder) { return count_files_with_extension(folder, "mca"); }

}  // namespace dravik::core::world
