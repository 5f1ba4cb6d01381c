/*
 * Parses the JSON of a legacy mcmod.info into ModMetadata. The mod list is located first, then
 * only its first element is read. A missing or blank modid is an error, while the other fields
 * fall back to defaults.
 */
#include "core/metadata/mcmod_info.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/json/parser.hpp"
#include "core/metadata/json_lookup.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::metadata {
namespace {

constexpr std::string_view kNotJson = "Malformed mcmod.info: {}";
constexpr std::string_view kNoMods = "mcmod.info contains no mod definitions";
constexpr std::string_view kNoModId = "mcmod.info missing 'modid'";
constexpr std::string_view kUnknownVersion = "unknown";
constexpr std::string_view kAnySide = "*";

using Type = json::Node::Type;

// Accepts both layouts, a bare root array or an object holding a "modList" array. A root of any
// other type ends as null too, because member finds nothing in it.
const json::Node* mod_list(const json::Node& root) {
  if (root.type() == Type::Array) return &root;
  const json::Node* list = member(root, "modList");
  return list && list->type() == Type::Array ? list : nullptr;
}

// The string items joined, or none when the value is not an array.
std::optional<std::string> joined_strings(const json::Node* value) {
  if (!value || value->type() != Type::Array) return std::nullopt;
  std::vector<std::string> names;
  for (const json::Node& item : value->items()) {
    // Items that are not strings are dropped: ["a", 3, "b"] gives "a, b", and an array without
    // strings gives an empty text, not none.
    if (const auto* text = item.get<std::string>()) names.push_back(*text);
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::expected<ModMetadata, ModMetadataError> parse_mcmod_info(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(ModMetadataError::invalid(fmt::format(kNotJson, document.error().message)));
  const json::Node* list = mod_list(document->root());
  // The emptiness test has to stand before front(), which needs at least one item.
  if (!list || list->items().empty() || list->items().front().type() != Type::Object) {
    return std::unexpected(ModMetadataError::invalid(std::string(kNoMods)));
  }
  const json::Node& mod = list->items().front();
  const auto* mod_id = string_member(mod, "modid");
  // A modid of blanks trims to nothing and so gets the same error as a missing one.
  const std::string id = mod_id ? text::trim(*mod_id) : std::string();
  if (id.empty()) return std::unexpected(ModMetadataError::invalid(std::string(kNoModId)));

  ModMetadata metadata;
  metadata.id = id;
  const auto* name = string_member(mod, "name");
  metadata.name = name ? text::trim(*name) : id;
  const auto* version = string_member(mod, "version");
  metadata.version = version ? text::trim(*version) : std::string(kUnknownVersion);
  if (const auto* description = string_member(mod, "description")) metadata.description = text::trim(*description);
  // An "authorList" array wins even when it yields an empty text; "authors" is consulted only when
  // "authorList" is absent or no array.
  if (auto authors = joined_strings(member(mod, "authorList"))) {
    metadata.authors = std::move(*authors);
  } else if (auto other = joined_strings(member(mod, "authors"))) {
    metadata.authors = std::move(*other);
  }
  metadata.environment = std::string(kAnySide);
  metadata.loader = ModJarLoader::Forge;
  return metadata;
}

}  // namespace dravik::core::metadata
