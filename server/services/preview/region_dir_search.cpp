#include "server/services/preview/region_dir_search.hpp"

namespace dravik::server::services::preview {

std::optional<std::filesystem::path> find_region_dir(const std::filesystem::path&, const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace dravik::server::services::preview
