/*
 * Decides by file extension whether a relative path may be synchronised. The path is cleaned by
 * validate_relative_path first, then its last component is found and the extension looked up in
 * lower case. is_text_editable_path can also be called on a path that was not cleaned, so the
 * helpers cope with stray "/" and ".".
 */
#include "core/paths/config_sync.hpp"

#include "core/paths/relative_path.hpp"
#include "core/text/case.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace dravik::core::paths {
namespace {

constexpr std::string_view kEmptyConfigPath = "Config path cannot be empty";
constexpr std::string_view kExtensionNotPermitted =
    "File extension not permitted for configuration sync. Allowed extensions: {}";

// The last component that is neither empty nor "."; none for a path of no such component.
std::string_view last_component(std::string_view path) {
  // Works from the end: "a/b.toml/./" drops "", then ".", and returns "b.toml".
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!component.empty() && component != ".") return component;
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  }
  return {};
}

// The text after the last "." of a name, unless that "." starts the name or the name is "..".
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".." needs its own test, as its last dot is at index 1. "notes." yields an empty extension,
  // which the list does not hold.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

bool is_config_sync_extension(std::string_view extension) {
  const std::string lowered = text::ascii_lower(extension);
  return std::find(kConfigSyncExtensions.begin(), kConfigSyncExtensions.end(), lowered) != kConfigSyncExtensions.end();
}

bool is_text_editable_path(std::string_view relative_path) {
  const auto extension = extension_of(last_component(relative_path));
  return extension && is_config_sync_extension(*extension);
}

std::expected<std::string, std::string> validate_config_sync_path(std::string_view text) {
  auto path = validate_relative_path(text);
  if (!path) return path;
  // "./" also arrives here as empty; testing it first keeps it from being reported as a bad
  // extension.
  if (path->empty()) return std::unexpected(std::string(kEmptyConfigPath));
  if (is_text_editable_path(*path)) return path;
  return std::unexpected(fmt::format(fmt::runtime(kExtensionNotPermitted), fmt::join(kConfigSyncExtensions, ", ")));
}

}  // namespace dravik::core::paths
