#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata/mod_metadata.hpp"

namespace dravik::core::metadata {

// META-INF/neoforge.mods.toml (`neoforge` true) or META-INF/mods.toml: the
// first [[mods]] entry; the icon is left for the jar reader. Error: Invalid.
std::expected<ModMetadata, ModMetadataError> parse_mods_toml(std::string_view text, bool neoforge);

// Every [[mods]] entry's logoFile, then the usual places.
std::vector<std::string> mods_toml_icon_candidates(std::string_view text, std::string_view id);

}  // namespace dravik::core::metadata
