/*
 * Checks the JSON record that describes a backup and the id that names its files. Records are
 * written in one fixed layout but read more freely: member order, unknown members and absent logs
 * do not matter, while wrong types, numbers out of range, duplicates and names that do not fit the
 * id are refused with a message. The id rule underlies the record, since the filename has to be
 * the id followed by .tar.lz4.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "server/services/backups/backup_entry.hpp"

namespace dravik::server::services {
namespace {

// The filename has to stay the id plus .tar.lz4, or the parser would refuse the entry when the
// round-trip test reads it back.
BackupEntry sample_entry() {
  return BackupEntry{
      .id = "backup-1700000000123-7",
      .instance_id = "a1b2c3d4",
      .filename = "backup-1700000000123-7.tar.lz4",
      .timestamp = 1700000000123,
      .size_bytes = 4096,
      .trigger_type = "manual",
      .status = "completed",
      .logs = {"Stopping server", "Archive written"},
  };
}

TEST(BackupEntryFile, WritesTheEightMembersInOrderTwoSpaceIndented) {
  // Compared as one string, so member order, spacing and the lack of a final newline are all
  // fixed.
  EXPECT_EQ(serialize_backup_entry(sample_entry()),
            "{\n"
            "  \"id\": \"backup-1700000000123-7\",\n"
            "  \"instanceId\": \"a1b2c3d4\",\n"
            "  \"filename\": \"backup-1700000000123-7.tar.lz4\",\n"
            "  \"timestamp\": 1700000000123,\n"
            "  \"sizeBytes\": 4096,\n"
            "  \"triggerType\": \"manual\",\n"
            "  \"status\": \"completed\",\n"
            "  \"logs\": [\n"
            "    \"Stopping server\",\n"
            "    \"Archive written\"\n"
            "  ]\n"
            "}");
}

TEST(BackupEntryFile, ReadsBackWhatItWrites) {
  auto entry = sample_entry();
  // Both maxima, 9223372036854775807 and 18446744073709551615, lie beyond 2^53, so a reader that
  // went through double would round them and the entries would differ.
  entry.timestamp = std::numeric_limits<std::int64_t>::max();
  entry.size_bytes = std::numeric_limits<std::uint64_t>::max();
  const auto read = parse_backup_entry(serialize_backup_entry(entry));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, entry);
}

// The braces are left off so that a case can put members before or after these.
constexpr std::string_view kValidMembers =
    R"("id":"backup-5-0","instanceId":"x","filename":"backup-5-0.tar.lz4","timestamp":5,"sizeBytes":1,)"
    R"("triggerType":"scheduled","status":"completed")";

TEST(BackupEntryFile, AcceptsAnyOrderUnknownMembersAndMissingLogs) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> logs;
  };
  // The reordered case also has a size of 0 and a timestamp of -3. Both are valid: the timestamp
  // is signed and is not compared with the 5 in the id.
  const std::vector<Case> cases = {
      {"no logs", "{" + std::string(kValidMembers) + "}", {}},
      {"unknown member", "{\"extra\":{\"a\":[1]}," + std::string(kValidMembers) + ",\"logs\":[\"a\"]}", {"a"}},
      {"other order",
       R"({"logs":["b"],"status":"completed","triggerType":"manual","sizeBytes":0,"timestamp":-3,)"
       R"("filename":"backup-5-0.tar.lz4","instanceId":"x","id":"backup-5-0"})",
       {"b"}},
  };
  for (const auto& c : cases) {
    const auto read = parse_backup_entry(c.text);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(read->logs, c.logs) << c.name;
    EXPECT_EQ(read->id, "backup-5-0") << c.name;
  }
}

TEST(BackupEntryFile, RefusesBadRecords) {
  const std::string valid(kValidMembers);
  struct Case {
    std::string name;
    std::string text;
  };
  // The two overflow cases lie one past the largest value of their types. The case with a bad id
  // keeps a filename that matches it, so that the id rule alone has to refuse it;
  // backup-5-1.tar.lz4 is a well-formed name, but of another id.
  const std::vector<Case> cases = {
      {"not json", "{"},
      {"not an object", "[]"},
      {"missing status",
       R"({"id":"backup-5-0","instanceId":"x","filename":"backup-5-0.tar.lz4","timestamp":5,"sizeBytes":1,)"
       R"("triggerType":"manual"})"},
      {"missing id",
       R"({"instanceId":"x","filename":"backup-5-0.tar.lz4","timestamp":5,"sizeBytes":1,)"
       R"("triggerType":"manual","status":"completed"})"},
      {"duplicate member", "{" + valid + ",\"status\":\"completed\"}"},
      {"duplicate logs", "{" + valid + ",\"logs\":[],\"logs\":[]}"},
      {"timestamp past i64",
       R"({"id":"backup-5-0","instanceId":"x","filename":"backup-5-0.tar.lz4","timestamp":9223372036854775808,)"
       R"("sizeBytes":1,"triggerType":"manual","status":"completed"})"},
      {"timestamp a float",
       R"({"id":"backup-5-0","instanceId":"x","filename":"backup-5-0.tar.lz4","timestamp":5.5,)"
       R"("sizeBytes":1,"triggerType":"manual","status":"completed"})"},
      {"negative size",
       R"({"id":"backup-5-0","instanceId":"x","filename":"backup-5-0.tar.lz4","timestamp":5,)"
       R"("sizeBytes":-1,"triggerType":"manual","status":"completed"})"},
      {"size past u64",
       R"({"id":"backup-5-0","instanceId":"x","filename":"backup-5-0.tar.lz4","timestamp":5,)"
       R"("sizeBytes":18446744073709551616,"triggerType":"manual","status":"completed"})"},
      {"logs not strings", "{" + valid + ",\"logs\":[1]}"},
      {"trailing text", "{" + valid + "} x"},
      {"id not a backup id",
       R"({"id":"../../x","instanceId":"x","filename":"../../x.tar.lz4","timestamp":5,)"
       R"("sizeBytes":1,"triggerType":"manual","status":"completed"})"},
      {"filename not the id's archive",
       R"({"id":"backup-5-0","instanceId":"x","filename":"backup-5-1.tar.lz4","timestamp":5,)"
       R"("sizeBytes":1,"triggerType":"manual","status":"completed"})"},
      {"filename climbing out",
       R"({"id":"backup-5-0","instanceId":"x","filename":"../backup-5-0.tar.lz4","timestamp":5,)"
       R"("sizeBytes":1,"triggerType":"manual","status":"completed"})"},
      {"absolute filename",
       R"({"id":"backup-5-0","instanceId":"x","filename":"/etc/passwd","timestamp":5,)"
       R"("sizeBytes":1,"triggerType":"manual","status":"completed"})"},
  };
  for (const auto& c : cases) {
    const auto read = parse_backup_entry(c.text);
    EXPECT_FALSE(read) << c.name;
    // error() may be read only when there is no value, and the expectation above does not end the
    // test.
    if (!read) {
      EXPECT_FALSE(read.error().message.empty()) << c.name;
    }
  }
}

TEST(BackupId, OnlyBackupDigitsDashDigits) {
  // The first run of digits may be 20 long but not 21; 20 is what the largest unsigned 64-bit
  // number needs. Signs, suffixes and slashes are refused, so an accepted id is always a single
  // path component.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"backup-1700000000000-0", true},
      {"backup-0-0", true},
      {"backup-12345678901234567890-12345678901234567890", true},
      {"backup-123456789012345678901-0", false},
      {"backup--0", false},
      {"backup-1-", false},
      {"backup-1", false},
      {"backup-1-2-3", false},
      {"backup-1-2.json", false},
      {"Backup-1-2", false},
      {"backup-+1-2", false},
      {"backup-1-2/", false},
      {"../backup-1-2", false},
      {"", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_backup_id(id), valid) << id;
}

TEST(BackupId, MadeFromMillisAndSequence) {
  EXPECT_EQ(make_backup_id(1700000000123, 4), "backup-1700000000123-4");
  // A negative time becomes 0, because a minus sign would give an id that is_backup_id refuses.
  // The largest inputs give runs of 19 and 20 digits, which still pass.
  EXPECT_EQ(make_backup_id(-5, 0), "backup-0-0");
  EXPECT_TRUE(is_backup_id(make_backup_id(std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::uint64_t>::max())));
  EXPECT_EQ(backup_archive_name("backup-1-2"), "backup-1-2.tar.lz4");
  EXPECT_EQ(backup_record_name("backup-1-2"), "backup-1-2.json");
}

}  // namespace
}  // namespace dravik::server::services
