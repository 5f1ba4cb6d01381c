#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"

namespace dravik::server::services {

inline constexpr std::string_view kBackupIdPrefix = "backup-";
inline constexpr std::string_view kBackupArchiveSuffix = ".tar.lz4";
inline constexpr std::string_view kBackupRecordSuffix = ".json";
inline constexpr std::string_view kBackupTriggerManual = "manual";
inline constexpr std::string_view kBackupTriggerScheduled = "scheduled";
inline constexpr std::string_view kBackupStatusInProgress = "in_progress";
inline constexpr std::string_view kBackupStatusCompleted = "completed";
inline constexpr std::string_view kBackupStatusFailed = "failed";

// One backup of an instance, as its metadata file next to the archive holds it.
struct BackupEntry {
  std::string id;
  std::string instance_id;
  std::string filename;         // the archive's name in the instance's backups folder
  std::int64_t timestamp = 0;   // Unix milliseconds at which archiving began
  std::uint64_t size_bytes = 0;  // the archive's size; 0 until it is complete
  std::string trigger_type;     // kBackupTriggerManual or kBackupTriggerScheduled
  std::string status;           // kBackupStatus*
  std::vector<std::string> logs;

  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

// "backup-<digits>-<digits>", each run of digits at most 20 long: ids name
// files, so nothing else may pass for one.
bool is_backup_id(std::string_view id);
// "backup-{millis}-{sequence}"; a time before 1970 is written as 0.
std::string make_backup_id(std::int64_t unix_millis, std::uint64_t sequence);
// The archive's and the metadata file's names of a backup id.
std::string backup_archive_name(std::string_view id);
std::string backup_record_name(std::string_view id);

// The metadata file's text: the eight members in their fixed order,
// two-space indented.
std::string serialize_backup_entry(const BackupEntry& entry);

// Reads a metadata file: members in any order, unknown ones ignored, all but
// `logs` required, a repeated member refused. A record whose id is not a
// backup id, or whose filename is not that id's archive name, is refused too,
// since both are joined to the backups folder.
core::json::Result<BackupEntry> parse_backup_entry(std::string_view text);

}  // namespace dravik::server::services
