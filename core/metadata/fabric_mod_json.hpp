#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/mod_metadata.hpp"

namespace dravik::core::metadata {

// A fabric.mod.json; the icon is left for the jar reader. Error: Invalid.
std::expected<ModMetadata, ModMetadataError> parse_fabric_mod_json(std::string_view text);

// Where the icon may be inside the jar, best first.
std::vector<std::string> fabric_icon_candidates(std::string_view text, std::string_view id);

}  // namespace dravik::core::metadata
