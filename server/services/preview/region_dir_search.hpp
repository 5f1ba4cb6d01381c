#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dravik::server::services::preview {

// The overworld region folder of the world of these roots (a fixed list of
// layouts, then a search four levels deep below the "world" folders), or none.
// No link below the roots is followed, and the search gives up after a fixed
// number of entries. Callers with one root pass it twice.
std::optional<std::filesystem::path> find_region_dir(const std::filesystem::path& instance_root,
                                                     const std::filesystem::path& server_root);

// That fixed list of layouts, in the order tried, as paths relative to the
// instance folder; `server_root_is_server` when the server root is its
// "server" folder.
std::vector<std::string> region_dir_layouts(bool server_root_is_server);

}  // namespace dravik::server::services::preview
