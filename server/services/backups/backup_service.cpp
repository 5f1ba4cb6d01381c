/*
 * Lists, prunes and names an instance's backups, taking the folder on disk as the truth each time.
 * Listing and pruning open the instance's folder once and reach the files through that descriptor,
 * so a folder swapped in under the same path meanwhile is not touched. Both rest on read_records,
 * whose newest-first order lets pruning choose by index. A retention change counts through the
 * listing, then prunes through a second, separate read.
 */
#include "server/services/backups/backup_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/time/epoch_millis.hpp"
#include "server/instance/bounded_text_file.hpp"

namespace dravik::server::services {
namespace {

std::shared_ptr<spdlog::logger> backups_log() { return core::log::logger(kBackupsLogTarget); }

// Only names whose part after the last dot is exactly "json" are records; a
// name starting with its only dot (".json") has no extension.
bool has_record_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

// The names in an open folder, in listing order; a folder that cannot be
// listed gives none.
std::vector<std::string> record_names(int dir_fd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's dir_fd stays open for the reads and deletions that follow. Duplicates share one read
  // position, hence the rewind before reading: without it, a second listing of the same folder
  // would start where the first ended.
  const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return names;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (has_record_extension(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes `name` from the folder when it is a regular file there; a link is
// never followed, and failures are passed over.
void remove_regular_file(int dir_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return;
  ::unlinkat(dir_fd, name.c_str(), 0);
}

// The instance's backups folder itself, never a link standing in its place.
core::fs::OwnedFd open_backups_folder(const std::filesystem::path& folder) {
  // O_DIRECTORY makes a plain file under this name fail to open too. Callers test valid() and
  // treat a failure as having no backups.
  return core::fs::OwnedFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A record skipped here is absent from the result, so pruning neither counts it towards the
// retention nor deletes its files.
std::vector<BackupEntry> read_records(int dir_fd, const std::filesystem::path& folder) {
  std::vector<BackupEntry> entries;
  for (const std::string& name : record_names(dir_fd)) {
    auto warn = [&](const std::string& why) {
      backups_log()->warn("Could not read backup metadata {}: {}", (folder / name).string(), why);
    };
    auto text = instance::read_bounded_text_file_at(dir_fd, name, kMaxBackupRecordBytes, instance::LinkPolicy::Refuse);
    if (!text) {
      warn(text.error().message);
      continue;
    }
    auto entry = parse_backup_entry(*text);
    if (!entry) {
      warn(entry.error().message);
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  // Stability decides ties: timestamps 5, 9, 5 become 9, then the two 5s in the order they were
  // listed.
  std::ranges::stable_sort(entries, std::greater<>{}, &BackupEntry::timestamp);
  return entries;
}

}  // namespace

BackupService::BackupService(const std::filesystem::path& data_dir,
                             std::shared_ptr<const instance::InstanceLookup> instances, BackupMillisClock clock,
                             BackupRunOptions run_options)
    : root_(data_dir / kBackupsFolderName),
      instances_(std::move(instances)),
      clock_(std::move(clock)),
      run_options_(std::move(run_options)) {
  std::error_code error;
  // The error_code overload keeps the constructor from throwing; without the folder, later
  // listings simply come back empty.
  std::filesystem::create_directories(root_, error);
  if (error) backups_log()->error("Failed to create backups directory: {}", error.message());
}

std::optional<std::filesystem::path> BackupService::instance_backups_dir(std::string_view instance_id) const {
  return core::model::instance_folder(root_, instance_id);
}

std::vector<BackupEntry> BackupService::list_backups(std::string_view instance_id) const {
  const auto folder = instance_backups_dir(instance_id);
  if (!folder) return {};
  const auto dir = open_backups_folder(*folder);
  if (!dir.valid()) return {};
  return read_records(dir.get(), *folder);
}

void BackupService::prune_backups(std::string_view instance_id, std::int32_t retention) const {
  if (retention < 0) return;
  // The early return for negatives must come first: here -1 would be raised to 1 and all but the
  // newest backup deleted.
  const auto keep = static_cast<std::size_t>(std::max<std::int32_t>(retention, 1));
  const auto folder = instance_backups_dir(instance_id);
  if (!folder) return;
  const auto dir = open_backups_folder(*folder);
  if (!dir.valid()) return;
  const auto entries = read_records(dir.get(), *folder);
  // With five entries and keep at 3, indexes 3 and 4 go, the two oldest. With three or fewer the
  // loop never runs.
  for (std::size_t i = keep; i < entries.size(); ++i) {
    const BackupEntry& entry = entries[i];
    // The archive goes before its record. If the process dies in between, the record is still
    // listed, and a later prune can finish the job because a missing archive is passed over.
    remove_regular_file(dir.get(), entry.filename);
    remove_regular_file(dir.get(), backup_record_name(entry.id));
    backups_log()->info("Pruned old backup: {} ({})", entry.id, entry.trigger_type);
  }
}

std::size_t BackupService::apply_retention(std::string_view instance_id, std::uint32_t retention) const {
  // The upper bound makes the cast to int32 below lossless; a larger value would turn negative and
  // prune nothing. The lower bound matches prune_backups, so 0 keeps one backup in both places.
  const auto keep = std::clamp<std::uint32_t>(retention, 1, std::numeric_limits<std::int32_t>::max());
  const auto count = list_backups(instance_id).size();
  if (count <= keep) return 0;
  // Cannot wrap, since count is above keep here: seven backups with a retention of 3 give 4. The
  // figure comes from the count taken before pruning.
  const std::size_t beyond = count - keep;
  prune_backups(instance_id, static_cast<std::int32_t>(keep));
  backups_log()->info("Retention for instance {} set to {} \u2014 pruned {} old backup(s)", instance_id, retention,
                      beyond);
  return beyond;
}

std::string BackupService::next_backup_id() {
  // An empty clock falls back to system time; calling an empty std::function would throw.
  const std::int64_t millis = clock_ ? clock_() : core::time::now_unix_millis();
  // fetch_add returns the old value, so numbering starts at 0, and calls within one millisecond,
  // even from several threads, get different sequence numbers.
  return make_backup_id(millis, next_sequence_.fetch_add(1));
}

}  // namespace dravik::server::services
