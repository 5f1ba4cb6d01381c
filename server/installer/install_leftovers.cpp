/*
 * Clears up after killed installs in two passes, a quick rename and a slow removal.
 * set_aside_install_leftovers gives each staging folder its set-aside name, and
 * remove_set_aside_leftovers later deletes what carries such a name. The two share no state in
 * memory: the name on disk is the whole hand-over, so a removal that was cut short is found again
 * by a later pass. Both start from list_beside and pass over entries that is_own_folder refuses.
 */
#include "server/installer/install_leftovers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/fs/confined_path.hpp"
#include "core/fs/folder_entries.hpp"
#include "core/log/logging.hpp"
#include "core/model/install_staging_name.hpp"
#include "server/installer/install_staging.hpp"
#include "server/installer/log_target.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;

// A folder the panel made: a link of that name could lead anywhere, and a
// folder of another owner was never ours.
bool is_own_folder(int parent_fd, const std::string& name) {
  // A name that vanished since the listing makes fstatat fail and counts as not ours, so callers
  // skip it.
  struct stat info {};
  return ::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid();
}

// The open folder installs into `server_dir` run beside, with its entries.
struct Beside {
  StagingPlacement placement;
  core::fs::OwnedFd folder;
  std::vector<std::string> names;
};

// A missing placement, a parent that does not open and a failed listing all answer nullopt, and
// the callers then do nothing. The descriptor is kept with the names so that later checks and
// renames act on the very folder that was listed, even if its path changes meanwhile.
std::optional<Beside> list_beside(const fs::path& server_dir) {
  auto placement = staging_placement(server_dir);
  if (!placement) return std::nullopt;
  core::fs::OwnedFd folder(::open(placement->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  auto names = core::fs::entry_names(folder.get());
  if (!names) return std::nullopt;
  return Beside{std::move(*placement), std::move(folder), std::move(*names)};
}

}  // namespace

bool set_aside_install_leftovers(const fs::path& server_dir) {
  auto beside = list_beside(server_dir);
  if (!beside) return false;
  const auto& folder_name = beside->placement.server_folder_name;
  const auto log = core::log::logger(kLogTarget);
  bool waiting = false;
  for (const auto& name : beside->names) {
    if (core::model::is_install_leftover_name(name, folder_name)) {
      // A folder set aside by an earlier pass counts as waiting although nothing is renamed here.
      // Once one is found, the check is skipped for the rest.
      waiting = waiting || is_own_folder(beside->folder.get(), name);
      continue;
    }
    if (!core::model::is_install_staging_name(name, folder_name) || !is_own_folder(beside->folder.get(), name)) {
      continue;
    }
    // Keeping the random tail gives leftovers with different tails different set-aside names. The
    // name check above must come first: for a name shorter than the tail the subtraction would
    // wrap and substr would throw.
    const auto random = name.substr(name.size() - core::model::kInstallStagingRandomLength);
    const auto aside = core::model::install_leftover_prefix(folder_name) + random;
    // Never onto a name already set aside (a removal a shutdown stopped may
    // hold it): this one waits for a later pass instead.
    if (::renameat2(beside->folder.get(), name.c_str(), beside->folder.get(), aside.c_str(), RENAME_NOREPLACE) != 0) {
      log->warn("Could not set aside the folder {} a killed install left in {}: {}", name,
                beside->placement.parent.string(), std::strerror(errno));
      continue;
    }
    waiting = true;
  }
  return waiting;
}

void remove_set_aside_leftovers(const fs::path& server_dir, std::stop_token stop) {
  auto beside = list_beside(server_dir);
  if (!beside) return;
  const auto& parent = beside->placement.parent;
  const auto log = core::log::logger(kLogTarget);
  for (const auto& name : beside->names) {
    if (stop.stop_requested()) return;
    if (!core::model::is_install_leftover_name(name, beside->placement.server_folder_name) ||
        !is_own_folder(beside->folder.get(), name)) {
      continue;
    }
    auto removed = core::fs::remove_beneath(parent, name, stop);
    if (removed) {
      log->info("Removed the folder {} a killed install left in {}", name, parent.string());
    } else if (removed.error().errno_value == ECANCELED) {
      log->info("Stopped removing the folder {} a killed install left in {}; the next start goes on with it", name,
                parent.string());
      return;
    } else {
      log->warn("Could not remove the folder {} a killed install left in {}: {}", name, parent.string(),
                removed.error().message);
    }
  }
}

}  // namespace dravik::server::installer
