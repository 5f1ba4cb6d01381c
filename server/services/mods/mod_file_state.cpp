/*
 * Tries two names for a mod in one folder and reports the first that is a regular file; each name
 * must pass a text-only test before the disk is asked.
 */
#include "server/services/mods/mod_file_state.hpp"

#include <string>
#include <system_error>

namespace dravik::server::services {
namespace {

// True when `name` joined to `folder` stays inside it, judged by the names alone.
bool stays_inside(const std::filesystem::path& folder, const std::filesystem::path& name) {
  if (name.empty() || name.is_absolute()) return false;
  const auto relative = (folder / name).lexically_normal().lexically_relative(folder.lexically_normal());
  // For folder "mods", the name "../a.jar" gives a relative path starting with ".." and is
  // refused; the name "." gives ".", the folder itself.
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

bool is_regular_file_inside(const std::filesystem::path& folder, const std::filesystem::path& name) {
  // With the error code, a failed lookup counts as no file instead of throwing.
  std::error_code error;
  return stays_inside(folder, name) && std::filesystem::is_regular_file(folder / name, error);
}

}  // namespace

ModFileState resolve_mod_file(const std::filesystem::path& mods_dir, std::string_view filename) {
  const std::filesystem::path plain{std::string(filename)};
  if (is_regular_file_inside(mods_dir, plain)) return {ModFileState::Kind::enabled, mods_dir / plain};
  const std::filesystem::path disabled{std::string(filename) + std::string(kDisabledSuffix)};
  if (is_regular_file_inside(mods_dir, disabled)) return {ModFileState::Kind::disabled, mods_dir / disabled};
  return {};
}

}  // namespace dravik::server::services
