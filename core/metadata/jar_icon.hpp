#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/metadata/jar_archive.hpp"

namespace dravik::core::metadata {

inline constexpr std::size_t kMaxIconBytes = 512 * 1024;

// The first candidate that names a readable entry of 1 to 512 KiB, as a data
// URL whose media type follows the name's ending; none when no candidate does.
std::optional<std::string> icon_data_url(JarArchive& jar, const std::vector<std::string>& candidates);

}  // namespace dravik::core::metadata
