/*
 * Turns path text from a request into a root and a relative path inside the server folder, and
 * turns failed file operations into API errors. Resolving the full path follows links to the end;
 * resolving an entry does so for the parent only and puts the last name back. Both error mappers
 * share one table from errno to status, and what it leaves open becomes a more general error.
 */
#include "server/web/controllers/files/file_jail.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "core/paths/relative_path.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::routing;

// The text rule is checked before the disk is touched, so a malformed path gets its 400 even when
// the server folder is missing.
std::expected<JailedPath, ApiError> resolve_jailed_path(const std::filesystem::path& server_dir,
                                                        std::string_view text) {
  auto cleaned = core::paths::validate_relative_path(text);
  if (!cleaned) return std::unexpected(ApiError::bad_request(std::string(kInvalidPathPrefix) + cleaned.error()));
  std::error_code ec;
  // The root must be canonical because the relative part is later cut off by comparing names
  // alone; a link left in it would not match the resolved path.
  const auto root = std::filesystem::canonical(server_dir, ec);
  if (ec) return std::unexpected(ApiError::internal(fmt::format(kServerDirUnresolved, ec.message())));
  auto resolved = core::fs::resolve_beneath(root, *cleaned);
  if (!resolved) {
    // Asked first because path_refusal does not look at `escapes`.
    if (resolved.error().escapes) return std::unexpected(ApiError::bad_request(std::string(kOutsideJail)));
    if (auto refusal = path_refusal(resolved.error())) return std::unexpected(std::move(*refusal));
    const auto reason = resolved.error().errno_value != 0
                            ? std::error_code(resolved.error().errno_value, std::generic_category()).message()
                            : resolved.error().message;
    return std::unexpected(ApiError::internal(fmt::format(kTargetUnresolved, reason)));
  }
  auto rel = resolved->lexically_relative(root);
  // With root /srv/a, /srv/a/mods/x.jar gives mods/x.jar, while the root itself gives ".", which
  // is_root() would not recognise.
  if (rel == ".") rel.clear();
  return JailedPath{root, std::move(rel)};
}

// If mods is a link to data, "mods/x.jar" becomes data/x.jar, and x.jar itself is never looked up,
// so it may be a link or missing.
std::expected<JailedPath, ApiError> resolve_jailed_entry(const std::filesystem::path& server_dir,
                                                         std::string_view text) {
  auto cleaned = core::paths::validate_relative_path(text);
  if (!cleaned) return std::unexpected(ApiError::bad_request(std::string(kInvalidPathPrefix) + cleaned.error()));
  const std::filesystem::path rel(*cleaned);
  // The folder itself has no last name to keep, so it is resolved whole.
  if (rel.empty()) return resolve_jailed_path(server_dir, text);
  auto parent = resolve_jailed_path(server_dir, rel.parent_path().generic_string());
  if (!parent) return parent;
  return JailedPath{parent->root, parent->rel / rel.filename()};
}

std::optional<ApiError> path_refusal(const core::fs::ConfineError& error) {
  // Here the number speaks of the server folder, not of the requested path, so the table below
  // would blame the wrong thing.
  if (error.at_root) {
    if (error.errno_value != ENOENT && error.errno_value != ENOTDIR) return std::nullopt;
    return ApiError::not_found(std::string(kServerFolderGone));
  }
  switch (error.errno_value) {
    case ENOENT:  // gone since the path was resolved
      return ApiError::not_found(error.message);
    case ENOTDIR:    // a file where the path needs a folder
    case EISDIR:     // a folder where a file is to be written
    case ENOTEMPTY:  // a folder with entries where one is to be replaced
    case EEXIST:
    case EXDEV:   // a move across a mount point inside the folder
    case ESTALE:  // changed by someone else while the request ran
    case EBUSY:   // a mount point, which only its unmounting frees
      return ApiError::conflict(error.message);
    case ELOOP:
      return ApiError::bad_request(error.message);
    case ENAMETOOLONG:
      return ApiError::bad_request(std::string(kInvalidPathPrefix) + std::string(kNameTooLong));
    default:
      return std::nullopt;
  }
}

// The two flags decide before the number does, so a flagged error is 400 whatever its errno_value.
// An unflagged error with number 0 falls through to the last line and keeps its own message.
ApiError jail_error(const core::fs::ConfineError& error) {
  if (error.escapes) return ApiError::bad_request(std::string(kOutsideJail));
  if (error.refused) return ApiError::bad_request(error.message);
  if (auto refusal = path_refusal(error)) return std::move(*refusal);
  if (error.errno_value != 0) return map_io_error(std::error_code(error.errno_value, std::generic_category()));
  return ApiError::internal(error.message);
}

}  // namespace dravik::server::web::controllers::files
