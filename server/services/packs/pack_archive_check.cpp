/*
 * Judges a pack archive from its recorded names and sizes, without unpacking it.
 * sanitize_resource_pack_zip walks the entries once: a name must be safe before it may be skipped
 * as a folder or litter, what remains is counted and held to the budget, and in strict mode its
 * type is looked up in the lists below. The first failure ends the walk as a PackError; the total
 * size is compared last, when the sum is complete.
 */
#include "server/services/packs/pack_archive_check.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/archive/archive_path.hpp"
#include "core/archive/zip_reader.hpp"
#include "core/text/case.hpp"

namespace dravik::server::services {
namespace {

using core::metadata::PackError;

// Compared with name_parts output, so entries must be lower-case and carry no dot. The array size
// has to grow with the list, or it does not compile.
constexpr std::array<std::string_view, 51> kPackExtensions = {
    "png",  "jpg",        "jpeg", "tga",       "bmp",  "webp",  "gif",  "ogg",  "mp3",   "wav",      "mus",
    "flac", "mid",        "midi", "json",      "mcmeta", "txt", "properties", "lang", "nbt", "snbt", "bbmodel",
    "jem",  "jpm",        "obj",  "mtl",       "schem", "schematic", "dat", "ini", "toml", "yaml", "yml",
    "csv",  "md",         "markdown", "mcfunction", "fsh", "vsh", "gsh", "csh", "glsl", "inc", "comp",
    "frag", "vert",       "geom", "ttf",       "otf",  "woff",  "woff2"};

// Consulted for files without an extension: "LICENSE" passes here, while "LICENSE.txt" is judged
// by "txt" alone.
constexpr std::array<std::string_view, 9> kPackBareNames = {"license", "licence", "credits", "readme", "copying",
                                                            "notice",  "authors", "changelog", "pack"};

constexpr std::string_view kJunkPrefix = "__MACOSX/";
constexpr std::array<std::string_view, 4> kJunkSuffixes = {".DS_Store", "Thumbs.db", ".gitattributes", ".gitignore"};

const std::unordered_set<std::string_view>& pack_extensions() {
  static const std::unordered_set<std::string_view> set(kPackExtensions.begin(), kPackExtensions.end());
  return set;
}

const std::unordered_set<std::string_view>& pack_bare_names() {
  static const std::unordered_set<std::string_view> set(kPackBareNames.begin(), kPackBareNames.end());
  return set;
}

// The lower-cased extension and stem of the name's last component; a leading
// dot opens the stem, not an extension.
struct NameParts {
  std::string extension;
  std::string stem;
};

NameParts name_parts(std::string_view name) {
  const std::filesystem::path last = std::filesystem::path(std::string(name)).filename();
  std::string extension = last.extension().string();
  // The library returns the dot with the extension. A name like "readme." yields just ".", so its
  // extension ends up empty and the bare-name list decides.
  if (!extension.empty()) extension.erase(0, 1);
  return {core::text::ascii_lower(extension), core::text::ascii_lower(last.stem().string())};
}

// Why a file may not sit in a restricted pack, none when it may.
std::optional<std::string> refusal(const NameParts& parts) {
  if (!parts.extension.empty()) {
    if (pack_extensions().contains(parts.extension)) return std::nullopt;
    return fmt::format(kExtensionReason, parts.extension);
  }
  if (pack_bare_names().contains(parts.stem)) return std::nullopt;
  return std::string(kBareNameReason);
}

// The reader's own sentence; its "malformed" prefix would repeat the pack error's.
PackError zip_error(const core::archive::ArchiveError& error) {
  const bool malformed = error.kind == core::archive::ArchiveError::Kind::Malformed;
  return PackError{.kind = PackError::Kind::Zip,
                   .zip_error = malformed ? error.text : core::archive::fmt_archive_error(error)};
}

PackError archive_error(core::archive::ArchiveError error) {
  return PackError{.kind = PackError::Kind::Archive, .archive = std::move(error)};
}

PackError violation(std::string_view entry, std::string reason) {
  return PackError{.kind = PackError::Kind::SecurityViolation, .entry = std::string(entry), .reason = std::move(reason)};
}

// Sizes are what the archive claims, so a plain sum could wrap to a small number and slip under
// the byte limit. With a five below the maximum and b = 10, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool is_safe_pack_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  std::string forward(name);
  std::ranges::replace(forward, '\\', '/');
  // Both spellings must pass: "..\x.png" is a single odd component as written on Linux, but
  // becomes "../x.png" once backslashes count as separators.
  return core::archive::is_safe_archive_path(name) && core::archive::is_safe_archive_path(forward);
}

bool is_skipped_pack_entry(std::string_view name) {
  if (name.ends_with('/') || name.ends_with('\\') || name.starts_with(kJunkPrefix)) return true;
  // Matched against the end of the full entry name, case included, so "assets/.DS_Store" is
  // skipped too.
  return std::ranges::any_of(kJunkSuffixes, [&](std::string_view suffix) { return name.ends_with(suffix); });
}

bool is_allowed_pack_file(std::string_view name) { return !refusal(name_parts(name)); }

std::expected<PackArchiveSummary, PackError> sanitize_resource_pack_zip(core::fs::OwnedFd pack, std::string_view name,
                                                                        const core::archive::ArchiveBudget& budget,
                                                                        bool strict) {
  auto reader = core::archive::ZipReader::open(std::move(pack), name);
  if (!reader) return std::unexpected(zip_error(reader.error()));
  const std::uint64_t count = reader->entry_count();
  if (count == 0) return std::unexpected(PackError{.kind = PackError::Kind::Empty});
  // This limit counts folders and litter as well, and comes before the loop so that an overlong
  // archive is not walked.
  if (count > budget.max_file_entries)
    return std::unexpected(archive_error(core::archive::ArchiveError::entry_tally(budget.max_file_entries, count)));

  std::set<std::string> extensions;
  PackArchiveSummary summary;
  for (;;) {
    auto next = reader->next_entry();
    if (!next) return std::unexpected(zip_error(next.error()));
    // Two layers: a failed read was returned above, and an empty value inside a good result marks
    // the end of the entries.
    if (!*next) break;
    const auto& entry = **next;
    // Opening checks the local header, the method and encryption; nothing is decompressed.
    auto opened = reader->open_entry(entry);
    if (!opened) return std::unexpected(zip_error(opened.error()));
    // Must stay ahead of the skip test, or a folder entry such as "../x/" would be passed over
    // unjudged.
    if (!is_safe_pack_entry_name(entry.name)) return std::unexpected(violation(entry.name, std::string(kUnsafeEntryReason)));
    if (is_skipped_pack_entry(entry.name)) continue;

    ++summary.file_count;
    summary.total_uncompressed = saturating_add(summary.total_uncompressed, entry.uncompressed_size);
    auto judged = core::archive::check_archive_entry(budget, entry.name, entry.uncompressed_size, entry.compressed_size);
    if (!judged) return std::unexpected(archive_error(std::move(judged.error())));

    auto parts = name_parts(entry.name);
    if (strict) {
      if (auto reason = refusal(parts)) return std::unexpected(violation(entry.name, std::move(*reason)));
    }
    if (!parts.extension.empty()) extensions.insert(std::move(parts.extension));
  }

  // An archive of folders and litter alone has entries but no file, which the count at the top
  // cannot tell.
  if (summary.file_count == 0) return std::unexpected(PackError{.kind = PackError::Kind::Empty});
  // Entries that each fit the budget can still exceed it together.
  if (summary.total_uncompressed > budget.max_uncompressed_bytes)
    return std::unexpected(archive_error(
        core::archive::ArchiveError::payload_ceiling(budget.max_uncompressed_bytes, summary.total_uncompressed)));
  summary.extensions.assign(extensions.begin(), extensions.end());
  return summary;
}

}  // namespace dravik::server::services
