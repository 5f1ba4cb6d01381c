#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/fs/confined_path.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kInvalidPathPrefix = "Invalid path: ";
inline constexpr std::string_view kNameTooLong = "File name too long";
inline constexpr std::string_view kOutsideJail = "Path traversal outside instance jail";
inline constexpr std::string_view kServerDirUnresolved = "Failed to canonicalize server dir: {}";
inline constexpr std::string_view kTargetUnresolved = "Failed to canonicalize target: {}";

// A path inside an instance's server folder. Every file operation on it
// runs beneath `root` with `rel` (core::fs), so a link swapped in after the
// path was resolved still cannot lead out.
struct JailedPath {
  std::filesystem::path root;  // the server folder, canonical
  std::filesystem::path rel;   // canonical where it exists; empty for the root itself

  std::filesystem::path absolute() const { return rel.empty() ? root : root / rel; }
  bool is_root() const { return rel.empty(); }
  // `rel` with "/" between names, as listings and manifests show it.
  std::string slash_form() const { return rel.generic_string(); }
};

// Confines `text` (a "/"-separated path typed by a user) to `server_dir`:
// 400 "Invalid path: {rule}" for a path the path rule refuses, 400 "Path
// traversal outside instance jail" for one whose links lead out (also on a
// parent that does not exist yet), 500 when the folder cannot be resolved.
// Links that stay inside resolve to their targets. Blocking.
std::expected<JailedPath, ApiError> resolve_jailed_path(const std::filesystem::path& server_dir,
                                                        std::string_view text);

// The entry `text` names, not what it leads to: its parent folder is
// resolved as above (links on the way followed, leading out refused), its
// last name kept as written, so a link there is the link itself. Blocking.
std::expected<JailedPath, ApiError> resolve_jailed_entry(const std::filesystem::path& server_dir,
                                                         std::string_view text);

// A confined operation's failure: leaving the jail is 400 as above, any
// other failure 500 with the system's text.
ApiError jail_error(const core::fs::ConfineError& error);

}  // namespace dravik::server::web::controllers::files
