/*
 * Renders a manifest as Markdown text, built from top to bottom in one string: heading, version
 * line, table head, then a row for each mod. Text from the manifest goes through `one_line`
 * outside the table and through `cell` inside it, so a value can't end its line or open a column.
 * Missing optional values fall back to the constants below.
 */
#include "core/export/mods_markdown.hpp"

#include <fmt/format.h>

#include <iterator>

namespace dravik::core::export_ {
namespace {

constexpr std::string_view kDefaultTitle = "Dravik Minecraft Setup";
constexpr std::string_view kVanilla = "Vanilla";
constexpr std::string_view kNoVersion = "\u2014";  // em dash
constexpr std::string_view kDefaultOrigin = "direct";
constexpr std::string_view kTableHead =
    "| Mod | Version | Environment | Origin |\n"
    "| :--- | :--- | :---: | :--- |\n";

// A line break would end the heading or table row early: each one (CR LF
// counted once) becomes a space.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The CR of a CR LF pair is dropped and its LF then gives the one space: "a\r\nb" becomes "a
    // b". A lone CR gets its own space.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return out;
}

// Platform text inside a table cell: one line, and `|` escaped so it cannot
// open a new column.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : one_line(text)) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string_view environment(ModSide side) {
  switch (side) {
    case ModSide::client: return "Client";
    case ModSide::server: return "Server";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    case ModSide::both: break;
  }
  return "Client + Server";
}

std::string mod_cell(const ModEntry& mod) {
  const std::string name = cell(mod.title ? *mod.title : mod.filename);
  // Picks between the optionals, not their text: the project page wins, and when neither is set
  // the check below returns the bare name.
  const auto& link = mod.project_url ? mod.project_url : mod.download_url;
  if (!link) return name;
  return fmt::format("[{}]({})", name, cell(*link));
}

}  // namespace

std::string loader_label(const std::optional<ModLoaderInfo>& loader) {
  if (!loader) return std::string(kVanilla);
  return fmt::format("{} {}", loader->type, loader->version);
}

std::string render_mods_markdown(const BillOfMaterials& bom) {
  std::string out;
  auto sink = std::back_inserter(out);
  fmt::format_to(sink, "### {} ({} mods)\n\n", one_line(bom.server_title ? *bom.server_title : kDefaultTitle),
                 bom.mods.size());
  fmt::format_to(sink, "**Minecraft:** `{}` \u2022 **Loader:** `{}`\n\n", one_line(bom.minecraft_version),
                 one_line(loader_label(bom.mod_loader)));
  out += kTableHead;
  for (const ModEntry& mod : bom.mods) {
    const std::string version = mod.version ? fmt::format("`{}`", cell(*mod.version)) : std::string(kNoVersion);
    fmt::format_to(sink, "| {} | {} | {} | {} |\n", mod_cell(mod), version, environment(mod.side),
                   cell(mod.origin ? *mod.origin : kDefaultOrigin));
  }
  return out;
}

}  // namespace dravik::core::export_
