#pragma once

#include "server/services/packs/pack_metadata_source.hpp"

namespace dravik::server::services {

// Pack metadata read from the packs themselves (pack.mcmeta,
// shaders.properties, or a version in the file name). Stateless.
class PackMetadataReader final : public PackMetadataSource {
 public:
  std::expected<ShaderPackMetadata, std::string> read_shader_pack(const std::filesystem::path& pack) const override;
  std::expected<ResourcePackMetadata, std::string> read_resource_pack(
      const std::filesystem::path& pack) const override;
};

}  // namespace dravik::server::services
