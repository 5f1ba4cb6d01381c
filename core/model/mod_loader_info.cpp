/*
 * Maps loader names to LoaderType and moves ModLoaderInfo between JSON and memory. The two sides
 * are separate: reading and writing keep `type` as free text and do not check it against the known
 * names, so code that needs the enum has to call parse_loader_type itself.
 */
#include "core/model/mod_loader_info.hpp"

#include <array>

#include "core/json/strict_reader.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::model {
namespace {

// Must follow the order of LoaderType, since loader_type_name uses the enum value as the index,
// and that of kLoaderTypes, which parse_loader_type reads at the matching position.
constexpr std::array<std::string_view, 5> kLoaderNames = {"forge", "neoforge", "fabric", "quilt", "vanilla"};
constexpr std::array<LoaderType, 5> kLoaderTypes = {LoaderType::forge, LoaderType::neoforge, LoaderType::fabric,
                                                    LoaderType::quilt, LoaderType::vanilla};

}  // namespace

std::string_view loader_type_name(LoaderType type) { return kLoaderNames[static_cast<std::size_t>(type)]; }

std::optional<LoaderType> parse_loader_type(std::string_view text) {
  // " Fabric " becomes "fabric", found at index 2.
  const std::string name = text::ascii_lower(text::trim(text));
  for (std::size_t i = 0; i < kLoaderNames.size(); ++i) {
    if (name == kLoaderNames[i]) return kLoaderTypes[i];
  }
  return std::nullopt;
}

json::Result<ModLoaderInfo> read_mod_loader_info(const json::Node& node) {
  ModLoaderInfo info;
  json::ObjectReader reader{"ModLoaderInfo", node};
  reader.required("type", info.type);
  reader.defaulted("version", info.version);
  reader.optional("loaderJarUrl", info.loader_jar_url);
  // The reads above are not checked one by one; success or failure comes from this call.
  return reader.finish(info);
}

json::Result<std::optional<ModLoaderInfo>> read_mod_loader_option(const json::Node& node) {
  std::optional<ModLoaderInfo> loader;
  if (auto status = json::read(node, loader, read_mod_loader_info); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return loader;
}

nlohmann::ordered_json write_mod_loader_info(const ModLoaderInfo& info) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so these assignments fix the order in the output.
  object["type"] = info.type;
  object["version"] = info.version;
  if (info.loader_jar_url) object["loaderJarUrl"] = *info.loader_jar_url;
  return object;
}

void serialize_mod_loader_field(nlohmann::ordered_json& object, const std::optional<ModLoaderInfo>& loader) {
  // Assigning by key replaces a "modLoader" already in `object` instead of adding a second one.
  object["modLoader"] = loader ? write_mod_loader_info(*loader) : nlohmann::ordered_json(nullptr);
}

}  // namespace dravik::core::model
