/*
 * Provides the steps that file operations share: confining a request path to an instance's server
 * folder, asking what lies there, and turning confinement errors into API errors. The metadata
 * lookups have three outcomes (an error, an empty optional, or the metadata), so callers must test
 * both layers. The text helpers bring request paths and manifest rows into one "/"-separated form,
 * so that they can be compared as strings.
 */
#include "server/web/controllers/files/file_access.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "core/log/logging.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::controllers::instances;

using namespace dravik::server::web::routing;

std::expected<JailedPath, ApiError> jailed(const AppState& state, std::string_view id, std::string_view text) {
  auto server_dir = resolve_instance_server_dir(state, id);
  if (!server_dir) return std::unexpected(std::move(server_dir.error()));
  return resolve_jailed_path(*server_dir, text);
}

std::expected<JailedPath, ApiError> jailed_entry(const AppState& state, std::string_view id, std::string_view text) {
  auto server_dir = resolve_instance_server_dir(state, id);
  if (!server_dir) return std::unexpected(std::move(server_dir.error()));
  return resolve_jailed_entry(*server_dir, text);
}

std::expected<std::optional<struct stat>, ApiError> lstat_of(const JailedPath& path) {
  auto info = core::fs::lstat_beneath(path.root, path.rel);
  if (info) return *info;
  // ENOTDIR counts as absent too: when "a.txt" is a file, nothing can lie at "a.txt/b".
  if (info.error().errno_value == ENOENT || info.error().errno_value == ENOTDIR) return std::nullopt;
  return std::unexpected(jail_error(info.error()));
}

ApiError target_taken(const JailedPath& target) {
  return ApiError::conflict(fmt::format(kTargetExists, target.slash_form()));
}

std::expected<void, ApiError> refuse_taken(const JailedPath& target) {
  auto there = lstat_of(target);
  if (!there) return std::unexpected(std::move(there.error()));
  if (*there) return std::unexpected(target_taken(target));
  return {};
}

// An absent flag means replace, so only an explicit false selects CreateNew.
core::fs::WriteDisposition disposition_of(const std::optional<bool>& replace) {
  return replace.value_or(true) ? core::fs::WriteDisposition::Replace : core::fs::WriteDisposition::CreateNew;
}

ApiError write_error(const core::fs::ConfineError& error, core::fs::WriteDisposition disposition,
                     std::string_view target) {
  // EEXIST is a conflict only when the caller asked not to replace. Under Replace it goes through
  // jail_error like any other failure.
  if (disposition == core::fs::WriteDisposition::CreateNew && error.errno_value == EEXIST) {
    return ApiError::conflict(fmt::format(kTargetExists, target));
  }
  return jail_error(error);
}

// Checks every name between slashes, not just the last: "mods/.tmp.x/a" is refused at its second
// name, and the message quotes the whole path.
std::expected<void, ApiError> refuse_hidden_names(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.starts_with(kTempPrefix)) return std::unexpected(ApiError::bad_request(fmt::format(kHiddenName, text)));
    // With no further slash the rest becomes empty, which ends the loop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return {};
}

std::expected<std::optional<struct stat>, ApiError> stat_of(const JailedPath& path) {
  auto info = core::fs::stat_beneath(path.root, path.rel);
  if (info) return *info;
  if (info.error().errno_value == ENOENT || info.error().errno_value == ENOTDIR) return std::nullopt;
  return std::unexpected(jail_error(info.error()));
}

// Success with an empty optional means that no lock was needed, or that the registry keeps no lock
// table. Callers must keep the returned value alive for as long as they change the file.
std::expected<std::optional<process::PropertiesLock>, ApiError> lock_if_properties(const AppState& state,
                                                                                    const JailedPath& path,
                                                                                    const JailedPath* other) {
  // The whole relative path is compared, so "world/server.properties" takes no lock.
  const bool touches = path.rel == kPropertiesFile || (other != nullptr && other->rel == kPropertiesFile);
  const auto& locks = state.instances->properties_locks();
  if (!touches || !locks) return std::optional<process::PropertiesLock>{};
  auto lock = locks->lock(path.root);
  if (!lock) return std::unexpected(ApiError::conflict(std::string(process::kPropertiesBusyMessage)));
  return std::optional<process::PropertiesLock>(std::move(*lock));
}

std::string slash_form(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Slashes are converted first, so "config\a.toml" also becomes "a.toml". Only one prefix is
// dropped: "config/config/a.toml" becomes "config/a.toml".
std::string config_form(std::string_view text) {
  std::string out = slash_form(text);
  if (out.starts_with(kConfigFolderPrefix)) out.erase(0, kConfigFolderPrefix.size());
  return out;
}

// Maps each row's path to its file's location. `any` serves only for its root. When the sync
// context or the manifest cannot be had, the map is empty and the caller's file change still goes
// ahead.
std::map<std::string, std::string, std::less<>> config_row_locations(const AppState& state, std::string_view id,
                                                                     const JailedPath& any) {
  std::map<std::string, std::string, std::less<>> locations;
  auto context = sync_context_for_instance_id(state, id);
  if (!context) return locations;
  auto bom = context->bom->current();
  if (!bom) {
    core::log::logger("dravik_server::web")->warn("Could not read the manifest of instance '{}': {}", id, bom.error());
    return locations;
  }
  for (const auto& row : bom->configs) {
    const std::string in_config = std::string(kConfigFolderPrefix) + row.path;
    const bool there = core::fs::stat_beneath(any.root, in_config).has_value();
    locations.emplace(row.path, there ? in_config : row.path);
  }
  return locations;
}

// The extra byte is how a caller tells a full file from an oversized one: with a limit of 100, a
// 500-byte file yields 101 bytes and a 100-byte file yields exactly 100.
std::expected<std::string, std::error_code> read_capped(int fd, std::uint64_t limit) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string bytes;
  const std::uint64_t most = limit + 1;
  while (bytes.size() < most) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, most - bytes.size()));
    const std::size_t at = bytes.size();
    // The string grows before the read and is cut back to what arrived, so an interrupted or short
    // read leaves no filler bytes behind.
    bytes.resize(at + want);
    const ssize_t got = ::read(fd, bytes.data() + at, want);
    if (got < 0 && errno == EINTR) {
      bytes.resize(at);
      continue;
    }
    if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    bytes.resize(at + static_cast<std::size_t>(got));
    // Tested after the resize, so the unused tail is already gone at end of file.
    if (got == 0) break;
  }
  return bytes;
}

// The character after the prefix must be a slash, so "config/ab" is not within "config/a". An
// empty folder stands for the server folder and contains every path.
bool is_within(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace dravik::server::web::controllers::files
