#pragma once

#include <string>
#include <string_view>

namespace dravik::server::services::preview {

inline constexpr std::string_view kUnseededFolder = "default";

// The one folder name a seed gets under ".cache/world-seeds" and
// ".cache/world-tiles": "s-<seed>" for a plain seed of 1 to 64 characters
// from [A-Za-z0-9_-], "h-<hex SHA-256 of the seed>" for any other text, and
// "default" for the empty seed. The seed is trimmed first. No seed names
// another seed's folder or a path outside the parent.
std::string seed_folder_name(std::string_view seed);

}  // namespace dravik::server::services::preview
