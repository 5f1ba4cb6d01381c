/*
 * Names the folders that deleted instances are moved to, and clears away those still left from
 * earlier. The sweep lists the instances folder once, then filters each entry by name, mount point
 * and type before removing its tree. A failed removal does not end the sweep, but a stop request
 * does.
 */
#include "server/instance/deleted_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs/confined_path.hpp"
#include "core/fs/folder_entries.hpp"
#include "core/fs/mount_points.hpp"
#include "core/log/logging.hpp"
#include "core/util/uuid.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {

std::string new_deleted_folder_name() { return std::string(kDeletedFolderPrefix) + core::util::uuid_v4(); }

// The rest after the prefix must be a UUID in full, so a folder such as ".deleted-old" does not
// match and is kept.
bool is_deleted_folder_name(std::string_view name) {
  return name.starts_with(kDeletedFolderPrefix) && core::util::is_uuid_v4(name.substr(kDeletedFolderPrefix.size()));
}

void remove_deleted_folders(const std::filesystem::path& instances_dir, std::stop_token stop) {
  const auto log = core::log::logger(kLogTarget);
  core::fs::OwnedFd folder(::open(instances_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  auto names = core::fs::entry_names(folder.get());
  if (!names) return;
  // Looked up before a name is asked about: a mount there may never answer.
  const auto mounts = core::fs::MountsBelow::of(instances_dir).value_or(core::fs::MountsBelow::none());
  for (const auto& name : *names) {
    if (stop.stop_requested()) return;
    if (!is_deleted_folder_name(name)) continue;
    const auto where = (instances_dir / name).string();
    if (mounts.is_mount_point(name)) {
      log->warn("Left {} as it is: it is a mount point; once it is unmounted, the next start removes it", where);
      continue;
    }
    struct stat info {};
    // Asked relative to the open folder and without following links, so a link to a directory
    // fails the S_ISDIR test. An entry that has vanished since the listing is skipped as well.
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
    auto removed = core::fs::remove_beneath(instances_dir, name, stop);
    // A stop during a large tree comes back as ECANCELED; it is told apart here so that an
    // ordinary shutdown is not logged as a failed removal.
    if (removed) {
      log->info("Removed what the delete of an instance left in {}", where);
    } else if (removed.error().errno_value == ECANCELED) {
      log->info("Stopped removing what the delete of an instance left in {}; the next start goes on with it", where);
      return;
    } else {
      log->warn("Could not remove all that the delete of an instance left in {}: {}; the next start tries again",
                where, removed.error().message);
    }
  }
}

}  // namespace dravik::server::instance
