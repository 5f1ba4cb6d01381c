#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace dravik::core::paths {

// File types that may be synchronised to players as configuration, in the order the refusal
// message lists them.
inline constexpr std::array<std::string_view, 13> kConfigSyncExtensions = {
    "toml", "json", "json5", "cfg", "txt", "csv", "yaml", "yml", "properties", "ini", "snbt", "conf", "hocon"};

// `extension` without the dot; ASCII capitals are lowered before comparing ("JSON" is accepted).
bool is_config_sync_extension(std::string_view extension);

// True when the last component of the "/"-separated relative path is a name with an extension
// (the text after its last ".", provided that "." does not start the name: ".json" has none)
// that is_config_sync_extension accepts.
bool is_text_editable_path(std::string_view relative_path);

// validate_relative_path, then: an empty result is refused with "Config path cannot be empty";
// a name without an accepted extension with "File extension not permitted for configuration
// sync. Allowed extensions: toml, json, ..., hocon". Returns the cleaned path.
std::expected<std::string, std::string> validate_config_sync_path(std::string_view text);

}  // namespace dravik::core::paths
