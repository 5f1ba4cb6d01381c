/*
 * Makes, fills and removes instance folders. A creation claims a folder under a fresh id, adds the
 * content folders, and calls remove_folder_made if a later step fails. The start-up sweep is
 * separate: it reads the marker files left in each folder to tell an interrupted copy from a
 * finished instance.
 */
#include "server/instance/instance_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_config.hpp"
#include "server/instance/deleted_folders.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

using core::model::InstanceError;

// The process umask still applies: with 022 the folder gets 0755.
constexpr mode_t kFolderMode = 0777;
constexpr const char* kModsFolder = "mods";

}  // namespace

std::expected<NewInstanceFolder, InstanceError> create_new_instance_folder(
    const std::filesystem::path& instances_dir, const std::function<std::string()>& draw_id,
    const std::function<bool(const std::string&)>& is_taken) {
  std::error_code ignored;
  // The error can be ignored because mkdir below fails too when the parent is missing, and that
  // error is returned.
  std::filesystem::create_directories(instances_dir, ignored);
  for (int attempt = 0; attempt < kMaxIdAttempts; ++attempt) {
    std::string id = draw_id();
    // A taken id uses up an attempt, just like an existing folder, so the loop is bounded either
    // way.
    if (is_taken(id)) continue;
    std::filesystem::path path = instances_dir / id;
    // mkdir fails with EEXIST when anything has that name, so the test and the claim are a single
    // step.
    if (::mkdir(path.c_str(), kFolderMode) == 0) return NewInstanceFolder{std::move(id), std::move(path)};
    // Other errors, such as a full disk, would not be cured by another id.
    if (errno != EEXIST) return std::unexpected(InstanceError::io(std::error_code(errno, std::generic_category())));
  }
  return std::unexpected(InstanceError::io("Could not find a free instance id; try again."));
}

std::expected<void, InstanceError> create_content_folders(const std::filesystem::path& folder) {
  for (const char* name : {kModsFolder, kServerFolder}) {
    std::error_code ec;
    std::filesystem::create_directories(folder / name, ec);
    if (ec) return std::unexpected(InstanceError::io(ec));
  }
  return {};
}

void remove_folder_made(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) core::log::logger(kLogTarget)->warn("Could not remove {:?} after a failed step: {}", folder.string(), ec.message());
}

std::size_t remove_unfinished_instances(const std::filesystem::path& instances_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  // If the folder cannot be opened the loop does not run and the answer is 0; an error while
  // advancing ends the sweep early.
  for (std::filesystem::directory_iterator it(instances_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so a link to a folder needs the second test to be skipped.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::filesystem::path name = it->path().filename();
    if (is_deleted_folder_name(name.native())) continue;  // removed after the start, never holding it
    const bool import = core::fs::lstat_beneath(instances_dir, name / kUnfinishedImportMarker).has_value();
    if (!import && !core::fs::lstat_beneath(instances_dir, name / kUnfinishedCloneMarker)) continue;
    // A record proves a clone complete but says nothing about an import, which has its record
    // before the copy starts. With both markers present, the folder counts as an import.
    if (!import && core::fs::lstat_beneath(instances_dir, name / core::model::kInstanceFileName)) {
      (void)core::fs::remove_beneath(instances_dir, name / kUnfinishedCloneMarker);
      continue;
    }
    if (auto gone = core::fs::remove_beneath(instances_dir, name); !gone) {
      core::log::logger(kLogTarget)
          ->warn("Could not remove the unfinished {} {:?}: {}", import ? "import" : "clone", it->path().string(),
                 gone.error().message);
      continue;
    }
    ++removed;
    core::log::logger(kLogTarget)
        ->warn("Removed the unfinished {} {:?} (the panel stopped while copying it)", import ? "import" : "clone",
               it->path().string());
  }
  return removed;
}

}  // namespace dravik::server::instance
