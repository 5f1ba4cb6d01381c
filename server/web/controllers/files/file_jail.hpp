#pragma once

#include <expected>
#include <filesystem>
#include <optional>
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
// The server folder went away while a request ran (its instance deleted).
inline constexpr std::string_view kServerFolderGone = "Instance not found: its server folder is gone";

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
// parent that does not exist yet), the path's own refusals (path_refusal: a
// link loop, a name too long), 500 when the folder cannot be resolved. Links
// that stay inside resolve to their targets; a path that runs through a file
// resolves as one that does not exist, and what needs a folder there says
// so. Blocking.
std::expected<JailedPath, ApiError> resolve_jailed_path(const std::filesystem::path& server_dir,
                                                        std::string_view text);

// The entry `text` names, not what it leads to: its parent folder is
// resolved as above (links on the way followed, leading out refused), its
// last name kept as written, so a link there is the link itself. Blocking.
std::expected<JailedPath, ApiError> resolve_jailed_entry(const std::filesystem::path& server_dir,
                                                         std::string_view text);

// A failure the request's own path meets on disk, not one of the system:
// with the operation's sentence, 404 for what is gone, 409 for what stands in
// the way (a file where a folder is needed and the reverse, a folder that is
// not empty, a mount point between the two ends of a move, a file changed
// meanwhile), 400 for a link loop or a name too long. A server folder that
// is gone is 404 "Instance not found: its server folder is gone". None for
// any other.
std::optional<ApiError> path_refusal(const core::fs::ConfineError& error);

// A confined operation's failure: leaving the jail is 400 as above, the
// path's own (path_refusal) as that says, any other failure 500 with the
// system's text.
ApiError jail_error(const core::fs::ConfineError& error);

}  // namespace dravik::server::web::controllers::files
