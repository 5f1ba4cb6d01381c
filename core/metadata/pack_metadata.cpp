/*
 * Turns the text of a pack.mcmeta or a shaders.properties into metadata for display. Both parsers
 * look for a version in steps, from what is declared to what can be guessed, and a later step runs
 * only while none is found. Malformed JSON is the one error; a description or format of an
 * unsuitable type just stays empty. The functions keep no state, and the file name is used only
 * for guessing.
 */
#include "core/metadata/pack_metadata.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/json/parser.hpp"
#include "core/metadata/json_lookup.hpp"
#include "core/metadata/version_guess.hpp"
#include "core/text/case.hpp"
#include "core/text/lines.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::metadata {
namespace {

using Type = json::Node::Type;

constexpr std::string_view kMalformedMcmeta = "Malformed pack.mcmeta JSON: {}";
constexpr std::string_view kFormatTemplate = "v{}";
constexpr std::string_view kDescriptionPrefix = "description:";
constexpr std::array<std::string_view, 5> kVersionKeys = {"version", "pack.version", "shader.version",
                                                          "profile.version", "shaders.version"};

// Takes an unsigned JSON number or a string of digits: "15" and "+15" both give 15, while "", "-1"
// and "1.5" give none.
std::optional<std::uint32_t> pack_format_of(const json::Node* value) {
  if (!value) return std::nullopt;
  if (const auto* number = value->get<std::uint64_t>()) return static_cast<std::uint32_t>(*number);
  const auto* text = value->get<std::string>();
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // std::from_chars does not accept a leading plus, so one is removed first; a second one fails
  // the digit test below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t format = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), format);
  // Digits alone may still exceed 32 bits: the string "4294967296" is out of range and gives none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return format;
}

// The declared version: P's own "version", else the root's; only a non-blank string counts.
std::optional<std::string> declared_version(const json::Node& root, const json::Node* pack) {
  const json::Node* value = pack && pack->type() == Type::Object ? member(*pack, "version") : nullptr;
  // The root is asked only when the pack has no "version" member at all. One that is present but
  // blank or not a string ends the search with none.
  if (!value && root.type() == Type::Object) value = member(root, "version");
  const auto* text = value ? value->get<std::string>() : nullptr;
  if (!text) return std::nullopt;
  std::string trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// Works depth first: an object adds its own "text", then its "extra" items in order. Every part is
// already trimmed when it is appended and no separator is put between, so ["Hello ", "World"]
// becomes "HelloWorld". Numbers, booleans and null give none, which a surrounding array skips.
std::optional<std::string> flatten_text_component(const json::Node& value) {
  std::string flat;
  if (const auto* text = value.get<std::string>()) {
    flat = *text;
  } else if (value.type() == Type::Array) {
    for (const json::Node& item : value.items()) {
      if (auto part = flatten_text_component(item)) flat += *part;
    }
  } else if (value.type() == Type::Object) {
    if (const auto* text = string_member(value, "text")) flat = *text;
    if (const json::Node* extra = member(value, "extra"); extra && extra->type() == Type::Array) {
      for (const json::Node& item : extra->items()) {
        if (auto part = flatten_text_component(item)) flat += *part;
      }
    }
  } else {
    return std::nullopt;
  }
  std::string trimmed = text::trim(flat);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::expected<PackMetadata, ModMetadataError> parse_pack_mcmeta(std::string_view text,
                                                                std::optional<std::string_view> file_name) {
  auto document = json::parse(text);
  if (!document) {
    return std::unexpected(ModMetadataError::invalid(fmt::format(kMalformedMcmeta, document.error().message)));
  }
  const json::Node& root = document->root();
  const json::Node* pack = member(root, "pack");
  // Without a "pack" member the root stands in for it, so {"pack_format": 15} is read too.
  if (!pack) pack = &root;
  PackMetadata metadata;
  if (pack->type() == Type::Object) {
    metadata.pack_format = pack_format_of(member(*pack, "pack_format"));
    if (const json::Node* description = member(*pack, "description")) {
      metadata.description = flatten_text_component(*description);
    }
  }
  metadata.version = declared_version(root, pack);
  // From here each step is a weaker guess. A description "Stone look v1.4" gives "v1.4"; with no
  // version there or in the file name, a pack_format of 15 gives "v15".
  if (!metadata.version && metadata.description) metadata.version = version_from_text(*metadata.description);
  if (!metadata.version && file_name) metadata.version = version_from_file_name(*file_name);
  if (!metadata.version && metadata.pack_format) {
    metadata.version = fmt::format(fmt::runtime(kFormatTemplate), *metadata.pack_format);
  }
  return metadata;
}

ShaderPackMetadata parse_shaders_properties(std::string_view text, std::optional<std::string_view> file_name) {
  std::optional<std::string> version;
  std::vector<std::string> description;
  for (const std::string_view raw : text::split_lines(text)) {
    const std::string line = text::trim(raw);
    if (line.empty()) continue;
    if (const auto equals = line.find('='); equals != std::string::npos) {
      const std::string key = text::ascii_lower(text::trim(std::string_view(line).substr(0, equals)));
      std::string value = text::trim(std::string_view(line).substr(equals + 1));
      if (std::ranges::find(kVersionKeys, key) != kVersionKeys.end() && !value.empty()) {
        version = std::move(value);
        // A declared key replaces a version guessed from an earlier comment and ends the scan, so
        // description comments below it are not collected.
        break;
      }
    }
    // A commented setting gets here as well: "#version=1.2" has the key "#version", which is not
    // in the list, and its text "version=1.2" then yields 1.2.
    if (!line.starts_with('#') && !line.starts_with("//")) continue;
    std::string_view comment = line;
    while (comment.starts_with('#')) comment.remove_prefix(1);
    while (comment.starts_with('/')) comment.remove_prefix(1);
    const std::string trimmed = text::trim(comment);
    if (!version) version = version_from_text(trimmed);
    if (text::ascii_lower(trimmed).starts_with(kDescriptionPrefix)) {
      // The prefix is compared in lower case but cut from the original line, which keeps its case;
      // ASCII lowering leaves the length unchanged, so the offset fits both.
      std::string rest = text::trim(std::string_view(trimmed).substr(kDescriptionPrefix.size()));
      if (!rest.empty()) description.push_back(std::move(rest));
    }
  }
  if (!version) version = file_name ? version_from_file_name(*file_name) : std::nullopt;
  // Last resort: the whole text, including the setting lines that the loop did not search for
  // versions.
  if (!version) version = version_from_text(text);
  ShaderPackMetadata metadata{.version = std::move(version), .description = std::nullopt};
  // Several description comments form one sentence: "Soft light" and "by night" become "Soft light
  // by night".
  if (!description.empty()) metadata.description = fmt::format("{}", fmt::join(description, " "));
  return metadata;
}

}  // namespace dravik::core::metadata
