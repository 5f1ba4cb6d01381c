/*
 * Reads mods.toml and neoforge.mods.toml, which share one layout, into ModMetadata and a list of
 * icon paths. Both public functions go through parse_toml, which first scans the raw lines for
 * absurdly deep dotted keys and only then runs the parser, turning its exceptions into error text.
 * The metadata comes from the first [[mods]] entry alone, and of its fields only modId is
 * required. The icon function parses the text again for itself, so it depends on no state left by
 * the first call.
 */
#include "core/metadata/mods_toml.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <toml++/toml.h>

#include "core/metadata/icon_candidates.hpp"
#include "core/text/lines.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::metadata {
namespace {

constexpr std::string_view kNeoForgeFile = "META-INF/neoforge.mods.toml";
constexpr std::string_view kForgeFile = "META-INF/mods.toml";
constexpr std::string_view kNotToml = "Invalid TOML metadata: {}";
constexpr std::string_view kNoMods = "Missing [[mods]] section in {}";
constexpr std::string_view kEmptyEntry = "Empty [[mods]] entry in {}";
constexpr std::string_view kNoModId = "Missing 'modId' in [[mods]] entry of {}";
constexpr std::string_view kTooDeep = "a key is nested deeper than {} levels at line {}";
constexpr std::string_view kDefaultVersion = "0.0.0";
constexpr std::string_view kBothSides = "both";
// Real files nest a few levels; the parser builds one table per dotted key
// part and frees them recursively, so hostile depth is refused before parsing
// (arrays and inline tables have the parser's own limit).
constexpr std::size_t kMaxKeyDepth = 64;

// Blanks belong to the set because TOML allows them around the dots: "a . b" is one key of two
// parts.
bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == ' ' || c == '\t';
}

// The most dots in one dotted run of the line (bare or quoted parts joined by
// single dots), wherever it stands: a key, a table header or a key inside an
// inline table. Counted generously, so only absurd depths are refused.
std::size_t deepest_dotted_run(std::string_view line) {
  std::size_t deepest = 0;
  std::size_t dots = 0;
  // The last character that was not a blank, so that ". ." is seen as two dots in a row.
  char previous = '\0';
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' || c == '\'') {
      const auto close = line.find(c, i + 1);
      if (close == std::string_view::npos) break;
      // Jumps to the closing quote, so dots inside a quoted part do not count: a."x.y".b has two
      // dots, not three.
      i = close;
    } else if (c == '.') {
      if (previous != '.') deepest = std::max(deepest, ++dots);
    } else if (!is_bare_key_char(c)) {
      // Characters such as "=", "{" or "," end the run: a.b = {c.d = 1} gives 1, since the two
      // keys are counted apart.
      dots = 0;
    }
    if (c != ' ' && c != '\t') previous = c;
  }
  return deepest;
}

std::optional<std::size_t> too_deep_line(std::string_view text) {
  std::size_t line_number = 0;
  for (const std::string_view line : text::split_lines(text)) {
    ++line_number;
    // The limit is on dots: 64 of them, joining 65 parts, still pass, and the 65th gets the line
    // refused. Line numbers start at 1.
    if (deepest_dotted_run(line) > kMaxKeyDepth) return line_number;
  }
  return std::nullopt;
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  // Has to come before toml::parse, as the depth it guards against does its harm while the tables
  // are built and freed.
  if (const auto line = too_deep_line(text)) return std::unexpected(fmt::format(kTooDeep, kMaxKeyDepth, *line));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(fmt::format("{} at line {} column {}", error.description(), error.source().begin.line,
                                       error.source().begin.column));
  }
}

// Shortest text that reads back as the same number, no exponent, no ".0".
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Large enough for every finite double: the longest fixed texts, for values close to zero, stay
  // under 330 characters, so the result needs no error check.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// An unquoted version is a TOML number and is turned into text: 3 gives "3", and 1.20 gives "1.2"
// because the number does not keep its last zero. A missing value or another type, such as a
// boolean or a date, gives the default.
std::string version_text(const toml::node* value) {
  if (!value) return std::string(kDefaultVersion);
  if (const auto* text = value->as_string()) return text->get();
  if (const auto* number = value->as_integer()) return std::to_string(number->get());
  if (const auto* number = value->as_floating_point()) return float_text(number->get());
  return std::string(kDefaultVersion);
}

// Null for a missing key and for a value that is no string. The pointer leads into the table and
// must not outlive it.
const std::string* string_at(const toml::table& table, std::string_view key) {
  const toml::node* value = table.get(key);
  const auto* text = value ? value->as_string() : nullptr;
  return text ? &text->get() : nullptr;
}

}  // namespace

std::expected<ModMetadata, ModMetadataError> parse_mods_toml(std::string_view text, bool neoforge) {
  const std::string_view file = neoforge ? kNeoForgeFile : kForgeFile;
  auto root = parse_toml(text);
  if (!root) return std::unexpected(ModMetadataError::invalid(fmt::format(kNotToml, root.error())));
  // get_as gives null when "mods" is not an array, so a plain "mods = 1" is reported like a
  // missing section.
  const toml::array* mods = root->empty() ? nullptr : root->get_as<toml::array>("mods");
  if (!mods || mods->empty()) return std::unexpected(ModMetadataError::invalid(fmt::format(kNoMods, file)));
  const toml::table* entry = mods->get(0)->as_table();
  if (!entry) return std::unexpected(ModMetadataError::invalid(fmt::format(kEmptyEntry, file)));
  const std::string* mod_id = string_at(*entry, "modId");
  const std::string id = mod_id ? text::trim(*mod_id) : std::string();
  if (id.empty()) return std::unexpected(ModMetadataError::invalid(fmt::format(kNoModId, file)));

  ModMetadata metadata;
  metadata.id = id;
  const std::string* display_name = string_at(*entry, "displayName");
  const std::string name = display_name ? text::trim(*display_name) : std::string();
  // A blank displayName counts as missing, so the name is never empty.
  metadata.name = name.empty() ? id : name;
  metadata.version = version_text(entry->get("version"));
  // Description and authors are copied as written, without the trimming that id and name get.
  if (const auto* description = string_at(*entry, "description")) metadata.description = *description;
  if (const auto* authors = string_at(*entry, "authors")) metadata.authors = *authors;
  metadata.environment = std::string(kBothSides);
  metadata.loader = neoforge ? ModJarLoader::NeoForge : ModJarLoader::Forge;
  return metadata;
}

std::vector<std::string> mods_toml_icon_candidates(std::string_view text, std::string_view id) {
  std::vector<std::string> paths;
  if (auto root = parse_toml(text)) {
    if (const toml::array* mods = root->get_as<toml::array>("mods")) {
      // Any entry may supply a logo, not just the first one that the metadata is taken from.
      for (const toml::node& item : *mods) {
        const toml::table* entry = item.as_table();
        if (!entry) continue;
        if (const std::string* logo = string_at(*entry, "logoFile")) add_icon_path(paths, *logo, id);
      }
    }
  }
  // Reached even when the text fails to parse or names no logo, so the fallbacks are requested in
  // each case.
  add_fallback_icon_paths(paths, id);
  return paths;
}

}  // namespace dravik::core::metadata
