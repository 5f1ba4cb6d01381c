/*
 * Reads the Mojang manifest from JSON text and narrows its entries to those that can be offered.
 * Parsing goes through nested readers, from the manifest to each entry, and a failure comes back
 * as the reader's error. Filtering is a separate step that looks only at an entry's id and type.
 */
#include "core/api/versions/mojang_versions.hpp"

#include <cstdint>

#include "core/api/versions/decimal_part.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::api::versions {
namespace {

constexpr std::uint32_t kFirstMinor = 7;

// Handed to read_manifest's reader as the callback for the elements of "versions".
json::Result<MojangVersionEntry> read_entry(const json::Node& node) {
  MojangVersionEntry entry;
  json::ObjectReader reader{"MojangVersionEntry", node};
  reader.required("id", entry.id);
  reader.required("type", entry.type);
  reader.required("releaseTime", entry.release_time);
  return reader.finish(entry);
}

struct Manifest {
  std::vector<MojangVersionEntry> versions;
};

json::Result<Manifest> read_manifest(const json::Node& node) {
  Manifest manifest;
  json::ObjectReader reader{"MojangManifest", node};
  reader.required("versions", manifest.versions, read_entry);
  return reader.finish(manifest);
}


}  // namespace

json::Result<std::vector<MojangVersionEntry>> read_mojang_manifest(std::string_view text) {
  auto manifest = json::read_text(text, read_manifest);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::move(manifest->versions);
}

// Only the first two dotted parts are parsed: 1.7.10 passes and 1.6.4 does not. An id without a
// dot, such as 23w45a, is refused, and so is 1.21-pre1, whose second part is not a plain number.
bool is_supported_version_id(std::string_view id) {
  const std::string trimmed = core::text::trim(id);
  std::string_view rest = trimmed;
  while (rest.starts_with('v')) rest.remove_prefix(1);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  const auto next = rest.find('.', dot + 1);
  const auto major = parse_decimal_part<std::uint32_t>(rest.substr(0, dot));
  const auto minor =
      parse_decimal_part<std::uint32_t>(rest.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1));
  if (!major || !minor) return false;
  // From major 2 on the minor no longer matters, so 26.1 passes.
  return *major >= 2 || (*major >= 1 && *minor >= kFirstMinor);
}

std::vector<MojangVersionEntry> filter_minecraft_versions(std::vector<MojangVersionEntry> entries,
                                                          bool include_snapshots) {
  std::erase_if(entries, [include_snapshots](const MojangVersionEntry& entry) {
    return !is_supported_version_id(entry.id) || (!include_snapshots && entry.type != "release");
  });
  return entries;
}

}  // namespace dravik::core::api::versions
