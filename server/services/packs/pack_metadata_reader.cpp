/*
 * Adapts the core pack readers to the server's metadata interface: each method runs the core
 * parser on the given path, reduces a failure to its message, and moves the fields it found into
 * the service's own struct.
 */
#include "server/services/packs/pack_metadata_reader.hpp"

#include "core/metadata/pack_extractor.hpp"

namespace dravik::server::services {

std::expected<ShaderPackMetadata, std::string> PackMetadataReader::read_shader_pack(
    const std::filesystem::path& pack) const {
  auto read = core::metadata::read_shader_pack_metadata(pack);
  // Only the message is passed on, as the interface promises a sentence.
  if (!read) return std::unexpected(std::move(read.error().message));
  return ShaderPackMetadata{.version = std::move(read->version), .description = std::move(read->description)};
}

std::expected<ResourcePackMetadata, std::string> PackMetadataReader::read_resource_pack(
    const std::filesystem::path& pack) const {
  auto read = core::metadata::read_resource_pack_metadata(pack);
  if (!read) return std::unexpected(std::move(read.error().message));
  return ResourcePackMetadata{.version = std::move(read->version),
                              .pack_format = read->pack_format,
                              .description = std::move(read->description)};
}

}  // namespace dravik::server::services
