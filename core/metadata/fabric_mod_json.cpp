/*
 * Reads a Fabric mod's JSON description into ModMetadata and lists the places where its icon may
 * be. Only text that isn't JSON, a root that isn't an object, or a missing or blank id is an
 * error; other fields fall back to defaults. The two public functions parse the text
 * independently, and their results own copies of the strings, so they outlive the parsed document.
 */
#include "core/metadata/fabric_mod_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/json/parser.hpp"
#include "core/metadata/json_lookup.hpp"
#include "core/metadata/icon_candidates.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::metadata {
namespace {

constexpr std::string_view kNotJson = "Invalid fabric.mod.json: {}";
constexpr std::string_view kNotObject = "Invalid fabric.mod.json: root is not an object";
constexpr std::string_view kNoId = "fabric.mod.json is missing required field 'id'";
constexpr std::string_view kDefaultVersion = "0.0.0";
constexpr std::string_view kAnySide = "*";

// Accepts a single string or an array whose items are strings or objects with a "name". ["A",
// {"name": "B"}] gives "A, B"; an item that yields no name is skipped, and any other type gives an
// empty string.
std::string authors_of(const json::Node* value) {
  if (!value) return {};
  if (const auto* text = value->get<std::string>()) return *text;
  if (value->type() != json::Node::Type::Array) return {};
  std::vector<std::string> names;
  for (const json::Node& item : value->items()) {
    if (const auto* text = item.get<std::string>()) {
      names.push_back(*text);
    } else if (const auto* name = string_member(item, "name")) {
      names.push_back(*name);
    }
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

// Judged only by which keys an object has, never by their values.
std::string environment_of(const json::Node* value) {
  if (!value) return std::string(kAnySide);
  if (const auto* text = value->get<std::string>()) return *text;
  if (value->type() != json::Node::Type::Object) return std::string(kAnySide);
  // {"client": false} therefore still counts as client. An object with both keys gives "both",
  // while an absent value gives "*".
  const bool client = member(*value, "client") != nullptr;
  const bool server = member(*value, "server") != nullptr;
  if (client && server) return "both";
  if (client) return "client";
  if (server) return "server";
  return std::string(kAnySide);
}

}  // namespace

std::expected<ModMetadata, ModMetadataError> parse_fabric_mod_json(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(ModMetadataError::invalid(fmt::format(kNotJson, document.error().message)));
  const json::Node& root = document->root();
  if (root.type() != json::Node::Type::Object) return std::unexpected(ModMetadataError::invalid(std::string(kNotObject)));
  const auto* id = string_member(root, "id");
  // Trimming serves only this test; the id is stored as written, including outer spaces.
  if (!id || text::trim(*id).empty()) return std::unexpected(ModMetadataError::invalid(std::string(kNoId)));

  ModMetadata metadata;
  metadata.id = *id;
  const auto* name = string_member(root, "name");
  // A blank name is treated like a missing one and replaced by the id.
  metadata.name = name && !text::trim(*name).empty() ? *name : *id;
  const auto* version = string_member(root, "version");
  // Only a version that string_member() doesn't find gets the default; an empty string is kept.
  metadata.version = version ? *version : std::string(kDefaultVersion);
  if (const auto* description = string_member(root, "description")) metadata.description = *description;
  metadata.authors = authors_of(member(root, "authors"));
  metadata.environment = environment_of(member(root, "environment"));
  metadata.loader = ModJarLoader::Fabric;
  return metadata;
}

// For id "m" and icon "i.png" the list is "i.png", "assets/m/i.png", "assets/m/icon.png",
// "icon.png". When the text does not parse, only the last two remain.
std::vector<std::string> fabric_icon_candidates(std::string_view text, std::string_view id) {
  std::vector<std::string> paths;
  auto document = json::parse(text);
  if (document) {
    if (const json::Node* icon = member(document->root(), "icon")) {
      if (const auto* path = icon->get<std::string>()) {
        add_icon_path(paths, *path, id);
      } else if (icon->type() == json::Node::Type::Object) {
        // Byte-wise key order ("128" before "16"); a repeated key keeps its last value.
        std::map<std::string, const json::Node*> sizes;
        for (const json::Member& item : icon->members()) sizes[item.key] = &item.value;
        // Each size with a string path adds its candidates in key order, not by numeric size;
        // other values are passed over.
        for (const auto& [size, value] : sizes) {
          if (const auto* path = value->get<std::string>()) add_icon_path(paths, *path, id);
        }
      }
    }
  }
  add_fallback_icon_paths(paths, id);
  return paths;
}

}  // namespace dravik::core::metadata
