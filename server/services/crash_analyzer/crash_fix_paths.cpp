/*
 * Accepts a requested name or path only if the cleaning routine gives it back unchanged, and
 * otherwise returns a sentence that refuses it. The two path checks share one helper for the
 * config folder rule and differ in the routine that cleans the path.
 */
#include "server/services/crash_analyzer/crash_fix_paths.hpp"

#include <fmt/format.h>

#include "core/export/filenames.hpp"
#include "core/paths/config_sync.hpp"
#include "core/paths/relative_path.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

// A clean path that still needs cleaning was not sent as the file it names:
// refuse it rather than guess.
std::expected<std::string, std::string> under_config(std::string_view path,
                                                     const std::expected<std::string, std::string>& cleaned) {
  if (!cleaned) return std::unexpected(fmt::format("'{}' is not a usable path: {}", path, cleaned.error()));
  // The prefix test turns away "mods/a.toml", and the size test turns away "config/" itself, which
  // names the folder and no file in it.
  if (*cleaned != path || !cleaned->starts_with(kConfigFolderPrefix) || cleaned->size() == kConfigFolderPrefix.size()) {
    return std::unexpected(fmt::format("'{}' is not a file in the server's config folder", path));
  }
  return *cleaned;
}

}  // namespace

std::expected<std::string, std::string> confined_jar_name(std::string_view name) {
  auto safe = core::export_::sanitize_mod_filename(name);
  // A name that sanitising would alter is refused, so the caller cannot end up acting on a
  // different jar.
  if (!safe || *safe != name) return std::unexpected(fmt::format("'{}' is not a plain jar file name", name));
  return *safe;
}

std::expected<std::string, std::string> confined_config_path(std::string_view path) {
  return under_config(path, core::paths::validate_config_sync_path(path));
}

std::expected<std::string, std::string> confined_backup_path(std::string_view path) {
  return under_config(path, core::paths::validate_relative_path(path));
}

}  // namespace dravik::server::services::crash_analyzer
