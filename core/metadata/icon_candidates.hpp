#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dravik::core::metadata {

// A declared icon path: as written, then under the mod's assets folder.
void add_icon_path(std::vector<std::string>& paths, std::string_view path, std::string_view id);
// What every jar may hold when nothing is declared: the assets icon, then the root one.
void add_fallback_icon_paths(std::vector<std::string>& paths, std::string_view id);

}  // namespace dravik::core::metadata
