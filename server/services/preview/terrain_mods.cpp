/*
 * Lists the jar files of a mods folder and has the classifier judge each one by its file name
 * alone; no jar is opened. The result is either the complete list or an error, never a partial
 * list.
 */
#include "server/services/preview/terrain_mods.hpp"

#include <algorithm>

#include "core/metadata/terrain_classifier.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"

namespace dravik::server::services::preview {
namespace {

// "a.JAR" counts; ".jar" (a leading dot only) and "x.jar.disabled" do not.
bool has_jar_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return core::text::ascii_iequals(name.substr(dot + 1), "jar");
}

}  // namespace

std::expected<std::vector<TerrainModCandidate>, std::error_code> list_terrain_mod_candidates(
    const std::filesystem::path& mods_dir) {
  std::error_code ec;
  // A mods folder that is a link is no folder of this instance.
  if (std::filesystem::symlink_status(mods_dir, ec).type() != std::filesystem::file_type::directory) return {};
  std::filesystem::directory_iterator it(mods_dir, ec);
  if (ec) return std::unexpected(ec);
  std::vector<TerrainModCandidate> candidates;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
    const std::string name = core::text::from_utf8_lossy(it->path().filename().string());
    if (!has_jar_extension(name)) continue;
    const auto verdict = core::metadata::classify_terrain_mod(name);
    candidates.push_back({name, name, std::string(verdict.reason), verdict.is_likely_terrain});
  }
  // A failed increment ends the loop just as the end of the folder does, so the error must be
  // checked again here.
  if (ec) return std::unexpected(ec);
  std::ranges::stable_partition(candidates, &TerrainModCandidate::is_likely_terrain);
  return candidates;
}

}  // namespace dravik::server::services::preview
