/*
 * Pins the compact JSON that render_backup_entry yields for a backup record. The filled record is
 * compared as whole text, which fixes key names and key order, and the empty one checks the type
 * of a single member.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/json/writer.hpp"
#include "server/web/views/backup_entry_view.hpp"

namespace dravik::server::web::views {
namespace {

TEST(BackupEntryView, CopiesEveryMemberWithFullIntegerRanges) {
  // Both integers sit at the end of their 64-bit range, so a detour through a double, or a signed
  // size, would change the printed digits.
  services::BackupEntry entry{
      .id = "backup-1700000000000-3",
      .instance_id = "a1b2c3d4",
      .filename = "backup-1700000000000-3.tar.lz4",
      .timestamp = std::numeric_limits<std::int64_t>::min(),
      .size_bytes = std::numeric_limits<std::uint64_t>::max(),
      .trigger_type = "scheduled",
      .status = "completed",
      .logs = {"Stopping server", "Done"},
  };
  EXPECT_EQ(core::json::to_compact(render_backup_entry(entry)),
            R"({"filename":"backup-1700000000000-3.tar.lz4","id":"backup-1700000000000-3",)"
            R"("instanceId":"a1b2c3d4","logs":["Stopping server","Done"],"sizeBytes":18446744073709551615,)"
            R"("status":"completed","timestamp":-9223372036854775808,"triggerType":"scheduled"})");
}

TEST(BackupEntryView, EmptyLogsStayAnArray) {
  services::BackupEntry entry;
  entry.id = "backup-0-0";
  // An empty array and null compare unequal in nlohmann::json, so this fails if missing logs turn
  // into null.
  EXPECT_EQ(render_backup_entry(entry).at("logs"), nlohmann::json::array());
}

}  // namespace
}  // namespace dravik::server::web::views
