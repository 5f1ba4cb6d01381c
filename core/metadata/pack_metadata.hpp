#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/node.hpp"
#include "core/metadata/mod_metadata.hpp"

namespace dravik::core::metadata {

// What a resource pack says about itself; `version` is for display, declared
// or guessed from the description, the file name or the pack format.
struct PackMetadata {
  std::optional<std::string> description{};
  std::optional<std::string> version{};
  std::optional<std::uint32_t> pack_format{};
};

struct ShaderPackMetadata {
  std::optional<std::string> version{};
  std::optional<std::string> description{};
};

// A pack.mcmeta; `file_name` (the pack's) helps guess a version. Error: Invalid.
std::expected<PackMetadata, ModMetadataError> parse_pack_mcmeta(std::string_view text,
                                                                std::optional<std::string_view> file_name);

// A shaders.properties: its version key or a version found in comments, and
// its "Description:" comments. Never fails.
ShaderPackMetadata parse_shaders_properties(std::string_view text, std::optional<std::string_view> file_name);

// A text component (string, array or {"text", "extra"}) as plain text, trimmed
// at every level; none when nothing is left.
std::optional<std::string> flatten_text_component(const json::Node& value);

}  // namespace dravik::core::metadata
