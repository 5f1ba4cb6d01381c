#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "core/backup/instance_archiver.hpp"
#include "core/fs/atomic_file.hpp"
#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/time/epoch_millis.hpp"
#include "server/services/backups/backup_service.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::model::InstanceError;

constexpr std::string_view kAnnouncement = "say [Server is backing up, please check back in about 1 minute]";

BackupError instance_not_found(std::string_view id) { return BackupError::not_found(fmt::format("Instance not found: {}", id)); }

// backups/<id> made with its parents, confined to the backups root, and a
// folder of its own: a link standing there would carry the archive elsewhere.
std::expected<void, BackupError> make_backups_folder(const fs::path& root, std::string_view id) {
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return std::unexpected(BackupError::io(fmt::format("Failed to create backups directory: {}", error.message())));
  if (auto made = core::fs::create_directories_beneath(root, id, 0777); !made) {
    return std::unexpected(BackupError::io(made.error().message));
  }
  auto info = core::fs::lstat_beneath(root, id);
  if (!info) return std::unexpected(BackupError::io(info.error().message));
  if (!S_ISDIR(info->st_mode)) {
    return std::unexpected(BackupError::io(fmt::format("The backups folder of instance {} is not a folder", id)));
  }
  return {};
}

// Why the archive step failed; `too_large`: the instance holds more than a
// restore accepts, which the sentence says in full.
struct ArchiveFailure {
  std::string message;
  bool too_large = false;
};

// One run, from the hold to the written record.
class BackupRun {
 public:
  BackupRun(HeldInstance& server, const core::model::InstanceConfig& config, BackupEntry entry, fs::path folder)
      : server_(server), config_(config), entry_(std::move(entry)), folder_(std::move(folder)) {}

  // Steps up to the archive: the announcement and the stop of a running
  // server. What went wrong when the server would not go away.
  std::optional<std::string> stop_server(std::chrono::milliseconds announce_wait) {
    add(fmt::format("Starting backup for instance: {} ({})", config_.name, config_.id));
    add(fmt::format("Trigger type: {}", entry_.trigger_type));
    was_running_ = server_.is_running();
    if (!was_running_) {
      add("Server is offline. Proceeding directly with archive.");
      return std::nullopt;
    }
    add("Server is running. Announcing backup and waiting 10s...");
    (void)server_.send_command(kAnnouncement);
    std::this_thread::sleep_for(announce_wait);
    add("Stopping server for cold backup...");
    auto stopped = server_.stop();
    // The archive is taken only once the server has exited.
    if (!stopped) return fmt::format("The server did not stop: {}", core::model::fmt_instance_error(stopped.error()));
    if (server_.is_running()) return std::string("The server is still running after the stop");
    return std::nullopt;
  }

  // Packs the instance folder; what went wrong when that failed.
  std::optional<ArchiveFailure> archive(const fs::path& instance_dir, const core::backup::Lz4WriterOptions& options) {
    try {
      auto archived = core::backup::archive_instance_dir(instance_dir, archive_path(), log_, options);
      if (archived) return std::nullopt;
      const bool too_large = archived.error().code == core::backup::past_ceilings_code();
      return ArchiveFailure{archived.error().message, too_large};
    } catch (const std::exception& fault) {
      return ArchiveFailure{fault.what()};
    } catch (...) {
      return ArchiveFailure{"the archive worker ended abnormally"};
    }
  }

  // No archive is kept of a failed run; the caller sees `line`.
  void fail(std::string_view why, std::string line, bool too_large = false) {
    core::log::logger(kBackupsLogTarget)->error("Backup failed for instance {}: {}", config_.id, why);
    add(line);
    failure_ = std::move(line);
    too_large_ = too_large;
    entry_.status = kBackupStatusFailed;
    remove_archive();
  }

  // The caller's error of a failed run: the instance past what a restore
  // accepts is the request's fault, anything else the panel's.
  BackupError failure_error() const {
    std::string message = fmt::format("Backup failed: {}", failure_.value_or(""));
    return too_large_ ? BackupError::too_large(std::move(message)) : BackupError::io(std::move(message));
  }

  // A server stopped for the backup is started again whatever came of it.
  void restart_server() {
    if (!was_running_) return;
    add("Restarting server...");
    auto started = server_.start();
    if (started) {
      add("Server restarted successfully.");
      return;
    }
    const std::string& why = core::model::fmt_instance_error(started.error());
    add(fmt::format("WARNING: Failed to auto-restart instance: {}", why));
    core::log::logger(kBackupsLogTarget)->error("Failed to restart instance {} after backup: {}", config_.id, why);
  }

  // After a good archive: the entry completed with the archive's size.
  std::expected<void, BackupError> take_size() {
    std::error_code error;
    const auto size = fs::file_size(archive_path(), error);
    if (error) {
      const std::string why = fmt::format("Cannot read the size of the backup archive {}: {}", archive_path().string(),
                                          error.message());
      core::log::logger(kBackupsLogTarget)->error("Backup failed for instance {}: {}", config_.id, why);
      remove_archive();
      return std::unexpected(BackupError::io(why));
    }
    entry_.size_bytes = size;
    entry_.status = kBackupStatusCompleted;
    add(fmt::format("Backup file written successfully: {}", entry_.filename));
    return {};
  }

  // The record next to the archive, written whole; without it the archive goes too.
  std::expected<BackupEntry, BackupError> write_record() {
    {
      std::lock_guard lock(log_.mutex);
      entry_.logs = log_.lines;
    }
    const fs::path path = folder_ / backup_record_name(entry_.id);
    if (auto written = core::fs::write_file_atomic(path, serialize_backup_entry(entry_)); !written) {
      remove_archive();
      return std::unexpected(BackupError::io(
          fmt::format("Could not write backup metadata {}: {}", path.string(), written.error().message())));
    }
    return entry_;
  }

  void remove_archive() const {
    const fs::path path = archive_path();
    if (::unlink(path.c_str()) == 0) return;
    const int err = errno;
    if (err != ENOENT) {
      core::log::logger(kBackupsLogTarget)
          ->warn("Could not delete partial backup archive {}: {}", path.string(), std::strerror(err));
    }
  }

  void add(std::string line) {
    std::lock_guard lock(log_.mutex);
    log_.lines.push_back(std::move(line));
  }

  fs::path archive_path() const { return folder_ / entry_.filename; }
  BackupEntry& entry() { return entry_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  HeldInstance& server_;
  const core::model::InstanceConfig& config_;
  BackupEntry entry_;
  fs::path folder_;
  core::backup::ProgressLog log_;
  bool was_running_ = false;
  std::optional<std::string> failure_;
  bool too_large_ = false;
};

}  // namespace

std::expected<BackupEntry, BackupError> BackupService::run_backup(const std::string& instance_id,
                                                                  std::string_view trigger_type) {
  const auto folder = instance_backups_dir(instance_id);
  if (!folder || !instances_) return std::unexpected(instance_not_found(instance_id));
  const auto instance_dir = core::model::instance_folder(instances_->instances_dir(), instance_id);
  if (!instance_dir) return std::unexpected(instance_not_found(instance_id));
  if (!run_options_.holder) return std::unexpected(BackupError::io("Backups are not available: no instance holder"));
  // Held to the end: nobody starts, stops, deletes or clones the instance meanwhile.
  auto held = run_options_.holder->hold(instance_id, instance::OperationKind::backup);
  if (!held) return std::unexpected(backup_error_from(held.error()));
  const auto config = instances_->get_instance(instance_id);
  if (!config) return std::unexpected(backup_error_from(config.error()));
  if (auto made = make_backups_folder(root_, instance_id); !made) return std::unexpected(made.error());

  const std::string id = next_backup_id();
  BackupRun run(**held, *config, BackupEntry{.id = id,
                                            .instance_id = instance_id,
                                            .filename = backup_archive_name(id),
                                            .trigger_type = std::string(trigger_type),
                                            .status = std::string(kBackupStatusInProgress),
                                            .logs = {}},
                *folder);
  if (auto refused = run.stop_server(run_options_.announce_wait)) {
    run.fail(*refused, fmt::format("ERROR: {}; no archive was taken", *refused));
  } else {
    run.entry().timestamp = clock_ ? clock_() : core::time::now_unix_millis();
    const core::backup::Lz4WriterOptions options{.workers = run_options_.compression_workers};
    if (auto failed = run.archive(*instance_dir, options)) {
      // A folder past the ceilings was refused, not failed to compress: its
      // sentence stands alone.
      run.fail(failed->message,
               failed->too_large ? failed->message : fmt::format("ERROR during compression: {}", failed->message),
               failed->too_large);
    }
  }

  auto sized = run.failure() ? std::expected<void, BackupError>{} : run.take_size();
  run.restart_server();
  if (!sized) return std::unexpected(sized.error());
  if (run.failure()) return std::unexpected(run.failure_error());
  auto entry = run.write_record();
  if (!entry) return entry;
  prune_backups(instance_id, config->backup_retention);
  return *entry;
}

}  // namespace dravik::server::services
