#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::core::model {

// The kinds of server software, in declaration order.
enum class LoaderType { forge, neoforge, fabric, quilt, vanilla };

// "forge", "neoforge", "fabric", "quilt" or "vanilla".
std::string_view loader_type_name(LoaderType type);

// Trims Unicode white space, lower-cases ASCII letters and matches the whole
// result against the canonical names; anything else (empty text included)
// gives none.
std::optional<LoaderType> parse_loader_type(std::string_view text);

// A server's loader as stored: the type is kept as written, not normalised.
struct ModLoaderInfo {
  std::string type;
  std::string version;
  std::optional<std::string> loader_jar_url;

  friend bool operator==(const ModLoaderInfo&, const ModLoaderInfo&) = default;
};

// Reads a ModLoaderInfo object: `type` required, `version` defaulting to
// empty, `loaderJarUrl` optional (null allowed), other members skipped, a
// repeated member refused. Errors name "struct ModLoaderInfo".
json::Result<ModLoaderInfo> read_mod_loader_info(const json::Node& node);
// null as none, an object through read_mod_loader_info.
json::Result<std::optional<ModLoaderInfo>> read_mod_loader_option(const json::Node& node);

// The object as written: `type`, `version`, then `loaderJarUrl` only when set.
nlohmann::ordered_json write_mod_loader_info(const ModLoaderInfo& info);
// Adds the member "modLoader" to `object`: the loader's object, or null when
// there is none (for documents that always carry the key).
void serialize_mod_loader_field(nlohmann::ordered_json& object, const std::optional<ModLoaderInfo>& loader);

}  // namespace dravik::core::model
