#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/metadata/mod_metadata.hpp"
#include "core/metadata/pack_metadata.hpp"

namespace dravik::core::metadata {

// A pack file or an unpacked pack folder. A pack that declares nothing still
// gets a version guessed from its name. Errors: Io (unreadable, or a chosen
// file that is not UTF-8), Invalid (a malformed pack.mcmeta).
std::expected<PackMetadata, ModMetadataError> read_resource_pack_metadata(const std::filesystem::path& pack);
std::expected<ShaderPackMetadata, ModMetadataError> read_shader_pack_metadata(const std::filesystem::path& pack);
// The same for a pack read under another name than the one it will carry (a
// file on its way in): versions are guessed from `file_name`.
std::expected<PackMetadata, ModMetadataError> read_resource_pack_metadata(const std::filesystem::path& pack,
                                                                          const std::optional<std::string>& file_name);
std::expected<ShaderPackMetadata, ModMetadataError> read_shader_pack_metadata(
    const std::filesystem::path& pack, const std::optional<std::string>& file_name);

}  // namespace dravik::core::metadata
