#pragma once

#include <expected>
#include <string_view>

#include "core/metadata/mod_metadata.hpp"

namespace dravik::core::metadata {

// A legacy mcmod.info: the first mod of the list (the root array or its
// "modList"). No icon. Error: Invalid.
std::expected<ModMetadata, ModMetadataError> parse_mcmod_info(std::string_view text);

}  // namespace dravik::core::metadata
