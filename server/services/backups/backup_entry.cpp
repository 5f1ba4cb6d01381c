/*
 * Makes and checks backup ids, derives file names from them, and turns a backup's record into JSON
 * and back. The parser relies on the other helpers: after reading the members it tests the id's
 * form, then compares the filename with the one derived from that id. A parsed record therefore
 * names no path outside the form that the id allows.
 */
#include "server/services/backups/backup_entry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fmt/format.h>

#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"

namespace dravik::server::services {
namespace {

// Enough for the largest 64-bit sequence, 18446744073709551615, which has 20 digits, so an id from
// make_backup_id() always passes is_backup_id().
constexpr std::size_t kMaxBackupIdDigits = 20;

// One run of 1 to kMaxBackupIdDigits ASCII digits.
bool is_digit_run(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range.
  return !text.empty() && text.size() <= kMaxBackupIdDigits &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

core::json::Result<BackupEntry> read_backup_entry(const core::json::Node& node) {
  BackupEntry entry;
  core::json::ObjectReader reader{"BackupEntry", node};
  reader.required("id", entry.id);
  reader.required("instanceId", entry.instance_id);
  reader.required("filename", entry.filename);
  reader.required("timestamp", entry.timestamp);
  reader.required("sizeBytes", entry.size_bytes);
  reader.required("triggerType", entry.trigger_type);
  reader.required("status", entry.status);
  reader.defaulted("logs", entry.logs);
  return reader.finish(entry);
}

}  // namespace

bool is_backup_id(std::string_view id) {
  if (!id.starts_with(kBackupIdPrefix)) return false;
  id.remove_prefix(kBackupIdPrefix.size());
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  // The split is at the first dash after the prefix. "backup-1700-3" gives "1700" and "3" and
  // passes; "backup-12-3-4" gives "12" and "3-4", whose dash is no digit, and fails.
  return is_digit_run(id.substr(0, dash)) && is_digit_run(id.substr(dash + 1));
}

std::string make_backup_id(std::int64_t unix_millis, std::uint64_t sequence) {
  // The clamp keeps a minus sign out: -5 would give "backup--5-0", whose first run of digits is
  // empty, and is_backup_id() would refuse it.
  return fmt::format("{}{}-{}", kBackupIdPrefix, std::max<std::int64_t>(unix_millis, 0), sequence);
}

std::string backup_archive_name(std::string_view id) { return fmt::format("{}{}", id, kBackupArchiveSuffix); }

std::string backup_record_name(std::string_view id) { return fmt::format("{}{}", id, kBackupRecordSuffix); }

std::string serialize_backup_entry(const BackupEntry& entry) {
  // ordered_json keeps the members in the order listed here, where the plain json type would sort
  // them by name.
  return core::json::to_pretty(nlohmann::ordered_json{{"id", entry.id},
                                                      {"instanceId", entry.instance_id},
                                                      {"filename", entry.filename},
                                                      {"timestamp", entry.timestamp},
                                                      {"sizeBytes", entry.size_bytes},
                                                      {"triggerType", entry.trigger_type},
                                                      {"status", entry.status},
                                                      {"logs", entry.logs}});
}

core::json::Result<BackupEntry> parse_backup_entry(std::string_view text) {
  auto entry = core::json::read_text(text, read_backup_entry);
  if (!entry) return entry;
  if (!is_backup_id(entry->id)) {
    return std::unexpected(core::json::Error::data(fmt::format("not a backup id: {:?}", entry->id)));
  }
  // For the id "backup-1-2" the one filename accepted is "backup-1-2.tar.lz4".
  if (entry->filename != backup_archive_name(entry->id)) {
    return std::unexpected(core::json::Error::data(
        fmt::format("filename {:?} is not the archive of backup {}", entry->filename, entry->id)));
  }
  return entry;
}

}  // namespace dravik::server::services
