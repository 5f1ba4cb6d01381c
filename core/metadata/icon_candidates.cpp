/*
 * Appends possible icon paths to the caller's list in order of preference; duplicates are not
 * removed, so a path can appear twice.
 */
#include "core/metadata/icon_candidates.hpp"

#include <fmt/format.h>

namespace dravik::core::metadata {

void add_icon_path(std::vector<std::string>& paths, std::string_view path, std::string_view id) {
  paths.emplace_back(path);
  paths.push_back(fmt::format("assets/{}/{}", id, path));
}

void add_fallback_icon_paths(std::vector<std::string>& paths, std::string_view id) {
  paths.push_back(fmt::format("assets/{}/icon.png", id));
  paths.emplace_back("icon.png");
}

}  // namespace dravik::core::metadata
