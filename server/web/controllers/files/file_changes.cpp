/*
 * Changes files in an instance's server folder: save, create, delete, copy, move, and switching a
 * file's config sync on or off. Each operation confines the request's paths and checks them before
 * it touches anything, and those that write, remove or move files hold the properties lock when
 * server.properties is named. Save, delete and move then bring the manifest's config rows in line,
 * and an update that fails there is only logged. Copy and create leave the manifest alone. Delete,
 * copy and move act on a link itself, while the others work on the path it resolves to.
 */
#include "server/web/controllers/files/file_changes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/crypto/digest.hpp"
#include "core/log/logging.hpp"
#include "core/paths/config_sync.hpp"
#include "server/audit/audit_actions.hpp"
#include "server/services/manifest/config_bom_operations.hpp"
#include "server/web/controllers/files/file_access.hpp"
#include "server/web/controllers/files/file_copy.hpp"
#include "server/web/controllers/files/file_reading.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"
#include "server/web/http/body_sink.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::controllers::instances;

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

constexpr std::string_view kInvalidTarget = "Invalid target path";
constexpr std::string_view kCommitFailed = "Failed to commit file write: {}";
constexpr std::string_view kAlreadyExists = "Path already exists: {}";
constexpr std::string_view kDeleteRoot = "Cannot delete server root directory";
constexpr std::string_view kPathNotFound = "Path not found: {}";
constexpr std::string_view kSourceNotFound = "Source not found: {}";
// The placeholder takes the verb, "copy" or "move", that the caller hands to source_and_target.
constexpr std::string_view kIntoItself = "Cannot {} a folder into itself";
constexpr std::string_view kOntoItself = "Cannot {} a file onto itself";
constexpr std::string_view kCannotSync = "Cannot sync config: {}";
// Every launcher downloads a synced file: larger ones are refused.
constexpr std::uint64_t kMaxSyncBytes = 512ULL * 1024 * 1024;
// The size is spelled out in the text, so it has to change together with kMaxSyncBytes.
constexpr std::string_view kSyncTooLarge = "the file is larger than 512 MiB, too large to send to every launcher";
constexpr std::string_view kCopyLink = "Cannot copy {}: it is a link that does not lead to a file inside the server folder";
constexpr std::string_view kOntoLink = "Cannot copy a folder onto the link {}";
constexpr std::string_view kSaveDetail = "Saved file '{}' in instance '{}'";
constexpr std::string_view kCreateDetail = "Created {} '{}' in instance '{}'";
constexpr std::string_view kDeleteDetail = "Deleted path '{}' in instance '{}'";

// Callers pass errno straight from the failing call, before anything else can overwrite it.
ApiError system_failure(int error) { return map_io_error(std::error_code(error, std::generic_category())); }

// Does nothing when the state has no audit log.
void audit_line(const AppState& state, std::string_view user, std::string_view action, const std::string& detail) {
  if (state.audit) audit::append_audit_entry(*state.audit, user, action, detail);
}

// A manifest update after the file change: its failure does not undo the change.
void log_manifest_failure(std::string_view id, const std::expected<bool, services::BomOperationError>& outcome) {
  if (outcome) return;
  core::log::logger("dravik_server::web")
      ->warn("Could not update the manifest of instance '{}': {}", id, outcome.error().message);
}

// One write may take fewer bytes than offered, so the view moves on by what was accepted: if 4 of
// 10 bytes go out, the next call offers the remaining 6. Empty input succeeds without a call.
std::expected<void, ApiError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A signal arrived before anything was written, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return std::unexpected(system_failure(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// source describes the entry itself, so a link shows up here as a link and not as what it leads
// to.
struct SourceAndTarget {
  JailedPath from;
  JailedPath to;
  struct stat source {};
};

// Both paths confined, the source present, and no folder into itself nor a file onto itself.
std::expected<SourceAndTarget, ApiError> source_and_target(const AppState& state, std::string_view id,
                                                           const CopyMoveRequest& request, std::string_view verb) {
  auto from = jailed_entry(state, id, request.from);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = jailed_entry(state, id, request.to);
  if (!to) return std::unexpected(std::move(to.error()));
  // Only the target is checked for reserved names, because it is the one being created.
  if (auto hidden = refuse_hidden_names(request.to); !hidden) return std::unexpected(std::move(hidden.error()));
  auto source = lstat_of(*from);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::unexpected(ApiError::not_found(fmt::format(kSourceNotFound, request.from)));
  // The metadata comes from lstat, so a link to a folder does not count as a folder here.
  const bool folder = S_ISDIR((*source)->st_mode);
  // Equal paths count as within, so this also refuses a folder onto itself. Moving "mods" to
  // "mods/old" is refused, while "mods" to "mods2" passes.
  if (folder && is_within(to->slash_form(), from->slash_form())) {
    return std::unexpected(ApiError::bad_request(fmt::format(kIntoItself, verb)));
  }
  if (!folder && from->rel == to->rel) return std::unexpected(ApiError::bad_request(fmt::format(kOntoItself, verb)));
  if (to->is_root()) return std::unexpected(ApiError::bad_request(std::string(kInvalidTarget)));
  return SourceAndTarget{std::move(*from), std::move(*to), **source};
}

// Makes the folders above `path`. It runs before a temporary file, a new file or a rename, all of
// which need the parent folder to exist.
std::expected<void, ApiError> create_parent(const JailedPath& path) {
  if (auto made = core::fs::create_directories_beneath(path.root, path.rel.parent_path(), kFolderMode); !made) {
    return std::unexpected(jail_error(made.error()));
  }
  return {};
}

// The file's SHA-1 and size, read as a stream; 400 past the sync limit.
std::expected<std::expected<services::ConfigFileDigest, std::string>, ApiError> digest_for_sync(const JailedPath& path) {
  using Digest = std::expected<services::ConfigFileDigest, std::string>;
  // The two layers of the result differ in meaning. An outer error refuses the request because the
  // file is too large, while an inner one carries the text of a failed open or read, which the
  // caller passes on to the toggle.
  auto fd = core::fs::open_beneath_for_reading(path.root, path.rel);
  if (!fd) return Digest(std::unexpected(fd.error().message));
  struct stat info {};
  // Refuses by the reported size before any hashing. A failing fstat is not an error here, since
  // the bounded hash below still enforces the limit.
  if (::fstat(fd->get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > kMaxSyncBytes) {
    return std::unexpected(ApiError::bad_request(fmt::format(kCannotSync, kSyncTooLarge)));
  }
  auto digest = core::crypto::hash_open_file_within(fd->get(), core::crypto::DigestAlgorithm::sha1, kMaxSyncBytes);
  if (!digest) return Digest(std::unexpected(digest.error().message()));
  // No digest means the limit was passed while reading, which can happen when the file grows after
  // the size check.
  if (!*digest) return std::unexpected(ApiError::bad_request(fmt::format(kCannotSync, kSyncTooLarge)));
  return Digest(services::ConfigFileDigest{std::move((*digest)->hex), (*digest)->size});
}

// Copies what the link `from` leads to when that is a file inside the
// folder, as a folder copy does with the links it meets.
std::expected<void, ApiError> copy_link_target(const JailedPath& from, const JailedPath& to,
                                               const CopyMoveRequest& request) {
  // Follows the link within the root. A link that cannot be resolved there gets the same 400 as
  // one that leads to something other than a file.
  auto resolved = core::fs::resolve_beneath(from.root, from.rel);
  if (!resolved) return std::unexpected(ApiError::bad_request(fmt::format(kCopyLink, from.slash_form())));
  // The copy functions take a root and a path relative to it, so the resolved path is made
  // relative again.
  const auto source = resolved->lexically_relative(from.root);
  auto target = core::fs::stat_beneath(from.root, source);
  // Only a regular file is copied through a link. A folder or a device behind it is refused.
  if (!target || !S_ISREG(target->st_mode)) {
    return std::unexpected(ApiError::bad_request(fmt::format(kCopyLink, from.slash_form())));
  }
  const auto disposition = disposition_of(request.replace);
  if (auto copied = copy_one_file(from.root, source, to.rel, disposition); !copied) {
    return std::unexpected(write_error(copied.error(), disposition, request.to));
  }
  return {};
}

}  // namespace

std::expected<nlohmann::json, ApiError> save_file_content(const AppState& state, std::string_view id,
                                                          const SaveContentRequest& request, std::string_view user) {
  // Checked on the request's text before the path is resolved, so a reserved name is refused even
  // where nothing exists yet.
  if (auto hidden = refuse_hidden_names(request.path); !hidden) return std::unexpected(std::move(hidden.error()));
  auto target = jailed(state, id, request.path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->is_root()) return std::unexpected(ApiError::bad_request(std::string(kInvalidTarget)));
  // The lock is held from here until the new content is in place.
  auto lock = lock_if_properties(state, *target);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto made = create_parent(*target); !made) return std::unexpected(std::move(made.error()));
  // The temporary file is made in the target's own folder, so the rename below stays on one
  // filesystem and swaps the content in one step. Readers see the old file or the new one, not a
  // half-written mix.
  auto temp = TempFile::create_beneath(target->root, target->rel.parent_path(), kTempPrefix, kFileMode);
  if (!temp) return std::unexpected(jail_error(temp.error()));
  if (auto written = write_all(temp->fd(), request.content); !written) return std::unexpected(std::move(written.error()));
  // The data must reach the disk before the rename. Otherwise a power loss could leave the final
  // name on a file whose content was never stored.
  if (::fsync(temp->fd()) != 0) return std::unexpected(system_failure(errno));
  if (auto committed = temp->rename_into(target->rel); !committed) {
    // A folder of that name is the request's own mistake, not a failed write.
    if (auto refusal = path_refusal(committed.error())) return std::unexpected(std::move(*refusal));
    return std::unexpected(ApiError::internal(fmt::format(kCommitFailed, committed.error().message)));
  }
  // The file change is done, so the lock is not held during the manifest and audit work. For other
  // paths the optional is empty and this does nothing.
  lock->reset();

  // Hash and size come from the request's content, so the file is not read back.
  const std::string sha1 = core::crypto::sha1_hex(request.content);
  const std::uint64_t size = request.content.size();
  auto context = sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  // Both forms are passed because a row may name its file with or without the config folder:
  // "config\a.toml" gives "a.toml" and "config/a.toml".
  log_manifest_failure(id, services::update_config_entry_hash(*context->bom, config_form(request.path),
                                                              slash_form(request.path), sha1, size));
  audit_line(state, user, audit::kFileSave, fmt::format(kSaveDetail, slash_form(request.path), id));
  // The path goes back exactly as the client sent it, while the audit line uses the slash form.
  return nlohmann::json{{"success", true}, {"path", request.path}, {"size", size}, {"sha1", sha1}};
}

std::expected<nlohmann::json, ApiError> create_file(const AppState& state, std::string_view id,
                                                    const CreateFileRequest& request, std::string_view user) {
  if (auto hidden = refuse_hidden_names(request.path); !hidden) return std::unexpected(std::move(hidden.error()));
  auto target = jailed(state, id, request.path);
  if (!target) return std::unexpected(std::move(target.error()));
  // Anything already there, a folder included, ends the request with 409. Creating does not
  // overwrite.
  auto existing = stat_of(*target);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::unexpected(ApiError::conflict(fmt::format(kAlreadyExists, request.path)));
  auto lock = lock_if_properties(state, *target);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const bool folder = request.is_dir.value_or(false);
  if (folder) {
    // For a folder, any content in the request is ignored, and missing parents are made along with
    // it.
    if (auto made = core::fs::create_directories_beneath(target->root, target->rel, kFolderMode); !made) {
      return std::unexpected(jail_error(made.error()));
    }
  } else {
    if (auto made = create_parent(*target); !made) return std::unexpected(std::move(made.error()));
    // CreateNew covers the time since the check above: if a file appeared meanwhile, the open
    // fails with EEXIST and the client gets the same 409.
    auto fd = core::fs::open_beneath_for_writing(target->root, target->rel, core::fs::WriteDisposition::CreateNew,
                                                 kFileMode);
    if (!fd) {
      if (fd.error().errno_value == EEXIST) {
        return std::unexpected(ApiError::conflict(fmt::format(kAlreadyExists, request.path)));
      }
      return std::unexpected(jail_error(fd.error()));
    }
    if (auto written = write_all(fd->get(), request.content.value_or("")); !written) {
      return std::unexpected(std::move(written.error()));
    }
    // Closed explicitly because some filesystems report a failed write only at close, and the
    // request would otherwise claim success.
    if (auto closed = fd->close(); !closed) return std::unexpected(map_io_error(closed.error()));
  }
  audit_line(state, user, audit::kFileCreate,
             fmt::format(kCreateDetail, folder ? "folder" : "file", request.path, id));
  return nlohmann::json{{"success", true}, {"path", request.path}};
}

std::expected<nlohmann::json, ApiError> delete_path(const AppState& state, std::string_view id,
                                                    const PathRequest& request, std::string_view user) {
  // Resolved as an entry, so deleting a link removes the link and leaves what it leads to.
  auto target = jailed_entry(state, id, request.path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->is_root()) return std::unexpected(ApiError::bad_request(std::string(kDeleteRoot)));
  auto existing = lstat_of(*target);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing) return std::unexpected(ApiError::not_found(fmt::format(kPathNotFound, request.path)));
  const bool folder = S_ISDIR((*existing)->st_mode);
  // Must run before the removal because it looks at which files exist. With "config/x" already
  // gone, the row "x/a.toml" would map to "x/a.toml" and no longer be seen as inside the folder.
  // For a single file the map stays empty and the manifest is not read here.
  const auto locations = folder ? config_row_locations(state, id, *target) : decltype(config_row_locations(state, id, *target)){};
  auto lock = lock_if_properties(state, *target);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto removed = core::fs::remove_beneath(target->root, target->rel); !removed) {
    return std::unexpected(jail_error(removed.error()));
  }
  lock->reset();

  auto context = sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  const std::string folder_path = target->slash_form();
  // Left empty for a single file, where the two path forms passed below identify the row.
  services::ConfigRowFilter inside;
  if (folder) {
    // Tests where the row's file was, not the row's text: for "config/x", the row "x/a.toml" was
    // found at "config/x/a.toml" and matches. Rows missing from the map do not match. The lambda
    // refers to locals, so it is good only for the call below.
    inside = [&](std::string_view row) {
      const auto found = locations.find(row);
      return found != locations.end() && is_within(found->second, folder_path);
    };
  }
  log_manifest_failure(id, services::remove_config_entry(*context->bom, config_form(request.path),
                                                         slash_form(request.path), inside));
  audit_line(state, user, audit::kFileDelete, fmt::format(kDeleteDetail, request.path, id));
  return nlohmann::json{{"success", true}};
}

std::expected<nlohmann::json, ApiError> copy_path(const AppState& state, std::string_view id,
                                                  const CopyMoveRequest& request) {
  auto paths = source_and_target(state, id, request, "copy");
  if (!paths) return std::unexpected(std::move(paths.error()));
  // Only the target is given, since the source is merely read.
  auto lock = lock_if_properties(state, paths->to);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const bool folder = S_ISDIR(paths->source.st_mode);
  const auto disposition = disposition_of(request.replace);
  // Without replacing, the folder is made where nothing is: a link there is refused by that.
  if (folder && disposition == core::fs::WriteDisposition::Replace) {
    // Asks about the entry itself, because following the link would hide that it is one.
    auto there = lstat_of(paths->to);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there && S_ISLNK((*there)->st_mode)) {
      return std::unexpected(ApiError::bad_request(fmt::format(kOntoLink, request.to)));
    }
  }
  if (auto made = create_parent(paths->to); !made) return std::unexpected(std::move(made.error()));
  // A link is copied as the content of the file it leads to, so the target becomes a file and not
  // another link.
  if (S_ISLNK(paths->source.st_mode)) {
    if (auto copied = copy_link_target(paths->from, paths->to, request); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
    return nlohmann::json{{"success", true}};
  }
  const auto copied = folder ? copy_folder_tree(paths->from.root, paths->from.rel, paths->to.rel, disposition)
                             : copy_one_file(paths->from.root, paths->from.rel, paths->to.rel, disposition);
  // The conflict message quotes the target as the client wrote it.
  if (!copied) return std::unexpected(write_error(copied.error(), disposition, request.to));
  return nlohmann::json{{"success", true}};
}

std::expected<nlohmann::json, ApiError> move_path(const AppState& state, std::string_view id,
                                                  const CopyMoveRequest& request) {
  auto paths = source_and_target(state, id, request, "move");
  if (!paths) return std::unexpected(std::move(paths.error()));
  const bool folder = S_ISDIR(paths->source.st_mode);
  // Taken from the source before the rename, while the files can still be found at their old
  // places.
  const auto locations = folder ? config_row_locations(state, id, paths->from) : decltype(config_row_locations(state, id, paths->from)){};
  // Both ends are checked, because moving server.properties away changes it as much as moving
  // another file onto it.
  auto lock = lock_if_properties(state, paths->from, &paths->to);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto made = create_parent(paths->to); !made) return std::unexpected(std::move(made.error()));
  const auto disposition = disposition_of(request.replace);
  // Source and target share one root, so this is a rename and no file content is copied.
  if (auto moved = core::fs::rename_beneath(paths->from.root, paths->from.rel, paths->to.rel, disposition); !moved) {
    return std::unexpected(write_error(moved.error(), disposition, request.to));
  }
  lock->reset();

  auto context = sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  const std::string old_folder = paths->from.slash_form();
  const std::string new_folder = paths->to.slash_form();
  // Stays empty for a single file, whose row is found by its old forms and gets the config form of
  // the new path.
  services::ConfigRowRelocation relocate;
  if (folder) {
    // Returns the new path for a row inside the moved folder, and nothing for the others.
    relocate = [&](std::string_view row) -> std::optional<std::string> {
      const auto found = locations.find(row);
      if (found == locations.end() || !is_within(found->second, old_folder)) return std::nullopt;
      // Swaps the folder part and keeps the rest. Moving "config/x" to "config/y" turns
      // "config/x/a.toml" into "config/y" plus "/a.toml", and the row is stored as "y/a.toml".
      return config_form(new_folder + found->second.substr(old_folder.size()));
    };
  }
  log_manifest_failure(id, services::move_config_entry(*context->bom, config_form(request.from),
                                                       slash_form(request.from), config_form(request.to), relocate));
  return nlohmann::json{{"success", true}};
}

std::expected<nlohmann::json, ApiError> toggle_sync(const AppState& state, std::string_view id,
                                                    const PathRequest& request) {
  auto target = jailed(state, id, request.path);
  if (!target) return std::unexpected(std::move(target.error()));
  auto existing = stat_of(*target);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // The lookup follows links, so a link to a file inside the server folder is accepted. Folders
  // get the same 404 as missing files.
  if (!*existing || !S_ISREG((*existing)->st_mode)) {
    return std::unexpected(ApiError::not_found(fmt::format(kFileNotFound, request.path)));
  }
  std::string row_path = slash_form(request.path);
  if (row_path.starts_with(kConfigFolderPrefix)) row_path.erase(0, kConfigFolderPrefix.size());
  // The row is compared and stored in the form the validator returns, not as the client wrote it.
  auto accepted = core::paths::validate_config_sync_path(row_path);
  if (!accepted) return std::unexpected(ApiError::bad_request(fmt::format(kCannotSync, accepted.error())));
  auto context = sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  // A row already there is only taken out: the file is not read for that.
  auto bom = context->bom->current();
  // A manifest that cannot be read counts as not listing the file, so the digest is then computed.
  const bool listed = bom && std::ranges::any_of(bom->configs, [&](const auto& row) { return row.path == *accepted; });
  // Starts as an error and stays one when the row is already listed, since taking a row out needs
  // no digest.
  std::expected<services::ConfigFileDigest, std::string> digest = std::unexpected(std::string());
  if (!listed) {
    auto taken = digest_for_sync(*target);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // An unreadable file does not end the request here. Its error travels in the digest to the
    // toggle call.
    digest = std::move(*taken);
  }
  auto toggled = services::toggle_config_sync(*context->bom, *accepted, digest);
  if (!toggled) return std::unexpected(ApiError::internal(toggled.error().message));
  // Reports the state after the toggle: true when the row was added, false otherwise.
  const bool synced = toggled->outcome == services::ConfigSyncToggle::Outcome::added;
  return nlohmann::json{{"synced", synced}, {"entry", services::config_entry_to_json(toggled->entry)}};
}

}  // namespace dravik::server::web::controllers::files
