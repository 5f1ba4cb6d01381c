#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace dravik::server::services {

// From a shader pack's shaders.properties.
struct ShaderPackMetadata {
  std::optional<std::string> version;
  std::optional<std::string> description;
};

// From a resource pack's pack.mcmeta; `version` is for display: the pack's
// declared version, else one guessed from its description, its file name or
// its pack format ("v15").
struct ResourcePackMetadata {
  std::optional<std::string> version;
  std::optional<std::uint32_t> pack_format;
  std::optional<std::string> description;
};

// Reads what packs say about themselves (ZIP archives, shader packs also as
// folders). Implementations block on the file and must be safe to call from
// several threads. Error: a sentence saying why the pack could not be read.
class PackMetadataSource {
 public:
  virtual ~PackMetadataSource() = default;
  virtual std::expected<ShaderPackMetadata, std::string> read_shader_pack(const std::filesystem::path& pack) const = 0;
  virtual std::expected<ResourcePackMetadata, std::string> read_resource_pack(
      const std::filesystem::path& pack) const = 0;
};

}  // namespace dravik::server::services
