#include "server/installer/install_leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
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
using NameTest = std::function<bool(std::string_view)>;

// A folder the panel made: a link of that name could lead anywhere, and a
// folder of another owner was never ours (the game may run as another user).
bool is_own_folder(int parent_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid();
}

void remove_named_folders(const fs::path& parent, const NameTest& is_leftover) {
  const core::fs::OwnedFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  auto names = core::fs::entry_names(folder.get());
  if (!names) return;
  const auto log = core::log::logger(kLogTarget);
  for (const auto& name : *names) {
    if (!is_leftover(name) || !is_own_folder(folder.get(), name)) continue;
    if (auto removed = core::fs::remove_beneath(parent, name); !removed) {
      log->warn("Could not remove the folder {} a killed install left in {}: {}", name, parent.string(),
                removed.error().message);
    } else {
      log->info("Removed the folder {} a killed install left in {}", name, parent.string());
    }
  }
}

}  // namespace

void remove_install_leftovers(const fs::path& server_dir) {
  const auto placement = staging_placement(server_dir);
  if (!placement) return;
  remove_named_folders(placement->parent, [&](std::string_view name) {
    return core::model::is_install_staging_name(name, placement->server_folder_name);
  });
  // Inside the game's folder: removed beneath it, so nothing the game
  // planted in one leads the removal out.
  remove_named_folders(placement->parent / placement->server_folder_name, core::model::is_legacy_install_staging_name);
}

}  // namespace dravik::server::installer
