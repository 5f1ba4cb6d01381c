#pragma once

#include <filesystem>
#include <optional>

namespace dravik::server::services::preview {

// The overworld region folder of the world of these roots (a fixed list of
// layouts, then a search four levels deep below the "world" folders), or none.
// No link below the roots is followed, and the search gives up after a fixed
// number of entries. Callers with one root pass it twice.
std::optional<std::filesystem::path> find_region_dir(const std::filesystem::path& instance_root,
                                                     const std::filesystem::path& server_root);

}  // namespace dravik::server::services::preview
