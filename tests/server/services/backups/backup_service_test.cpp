#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/services/backups/backup_service.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstance = "a1b2c3d4";

// The text of a completed backup's record.
std::string record_text(std::string_view id, std::int64_t timestamp) {
  BackupEntry entry;
  entry.id = id;
  entry.instance_id = kInstance;
  entry.filename = backup_archive_name(id);
  entry.timestamp = timestamp;
  entry.trigger_type = kBackupTriggerManual;
  entry.status = kBackupStatusCompleted;
  return serialize_backup_entry(entry);
}

class BackupServiceTest : public ::testing::Test {
 protected:
  fs::path folder() const { return service.backups_root() / kInstance; }

  // A completed backup with its archive, as a run leaves it.
  void add_backup(std::string_view id, std::int64_t timestamp, std::string_view trigger = kBackupTriggerManual) const {
    const BackupEntry entry{.id = std::string(id),
                            .instance_id = std::string(kInstance),
                            .filename = backup_archive_name(id),
                            .timestamp = timestamp,
                            .size_bytes = 3,
                            .trigger_type = std::string(trigger),
                            .status = std::string(kBackupStatusCompleted),
                            .logs = {"done"}};
    write_record(backup_record_name(id), serialize_backup_entry(entry));
    data.write((fs::path("backups") / kInstance / backup_archive_name(id)).string(), "lz4");
  }
  void write_record(std::string_view name, std::string_view text) const {
    data.write((fs::path("backups") / kInstance / name).string(), text);
  }
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    for (const auto& entry : service.list_backups(kInstance)) ids.push_back(entry.id);
    return ids;
  }

  tests::LogCapture logs;
  tests::TempDir data;
  tests::TempDir outside;
  BackupService service{data.path(), nullptr, [] { return std::int64_t{1700000000123}; }};
};

TEST_F(BackupServiceTest, CreatesTheBackupsFolder) {
  EXPECT_TRUE(fs::is_directory(data / "backups"));
}

TEST_F(BackupServiceTest, LogsWhenTheBackupsFolderCannotBeMade) {
  data.write("blocked", "a file");
  const BackupService blocked{data / "blocked", nullptr};
  EXPECT_TRUE(tests::contains(logs.lines(), "ERROR dravik_server::services::backups: Failed to create backups directory: "))
      << logs.lines();
  EXPECT_TRUE(blocked.list_backups(kInstance).empty());
}

TEST_F(BackupServiceTest, InstanceWithoutBackupsListsNothingAndPrunesNothing) {
  EXPECT_TRUE(service.list_backups(kInstance).empty());
  service.prune_backups(kInstance, 1);
  EXPECT_EQ(service.apply_retention(kInstance, 1), 0u);
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(logs.lines(), "");
}

TEST_F(BackupServiceTest, ListsOnlyReadableLowerCaseJsonRecords) {
  add_backup("backup-10-0", 10);
  write_record("backup-11-0.json", "{not json");
  write_record("backup-12-0.JSON", record_text("backup-12-0", 12));
  write_record("notes.txt", "hello");
  write_record(".json", "{");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"backup-10-0"});
  const auto lines = logs.lines();
  EXPECT_EQ(tests::count_of(lines, "Could not read backup metadata"), 1u) << lines;
  EXPECT_TRUE(tests::contains(lines, "WARN dravik_server::services::backups: Could not read backup metadata " +
                                         (folder() / "backup-11-0.json").string() + ": "))
      << lines;
}

TEST_F(BackupServiceTest, MissingLogsReadEmptyAndMissingStatusIsLeftOut) {
  write_record("backup-1-0.json",
               R"({"id":"backup-1-0","instanceId":"x","filename":"backup-1-0.tar.lz4","timestamp":1,)"
               R"("sizeBytes":0,"triggerType":"manual","status":"completed"})");
  write_record("backup-2-0.json",
               R"({"id":"backup-2-0","instanceId":"x","filename":"backup-2-0.tar.lz4","timestamp":2,)"
               R"("sizeBytes":0,"triggerType":"manual"})");
  const auto entries = service.list_backups(kInstance);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "backup-1-0");
  EXPECT_TRUE(entries[0].logs.empty());
  EXPECT_TRUE(tests::contains(logs.lines(), (folder() / "backup-2-0.json").string())) << logs.lines();
}

TEST_F(BackupServiceTest, NewestFirstAndEqualTimestampsKeepListingOrder) {
  for (int i = 0; i < 6; ++i) add_backup("backup-50-" + std::to_string(i), 50);
  add_backup("backup-7-0", 7);
  add_backup("backup-99-0", 99);
  std::vector<std::string> in_listing_order;
  for (const auto& item : fs::directory_iterator(folder())) {
    const auto name = item.path().filename().string();
    if (name.starts_with("backup-50-") && name.ends_with(".json")) {
      in_listing_order.push_back(name.substr(0, name.size() - 5));
    }
  }
  std::vector<std::string> expected{"backup-99-0"};
  expected.insert(expected.end(), in_listing_order.begin(), in_listing_order.end());
  expected.push_back("backup-7-0");
  EXPECT_EQ(listed_ids(), expected);
}

TEST_F(BackupServiceTest, RetentionPrunesTheOldestAndCountsThem) {
  struct Case {
    std::uint32_t retention;
    std::size_t pruned;
  };
  for (const Case c : {Case{3, 2}, Case{5, 0}, Case{6, 0}, Case{100, 0}, Case{0, 4}}) {
    SCOPED_TRACE(c.retention);
    fs::remove_all(folder());
    for (int i = 1; i <= 5; ++i) add_backup("backup-" + std::to_string(i) + "-0", i, i == 1 ? "scheduled" : "manual");
    const tests::LogCapture capture;
    EXPECT_EQ(service.apply_retention(kInstance, c.retention), c.pruned);
    const auto kept = service.list_backups(kInstance);
    ASSERT_EQ(kept.size(), 5 - c.pruned);
    for (int i = 1; i <= 5; ++i) {
      const auto id = "backup-" + std::to_string(i) + "-0";
      const bool pruned = static_cast<std::size_t>(i) <= c.pruned;
      EXPECT_EQ(fs::exists(folder() / backup_archive_name(id)), !pruned) << id;
      EXPECT_EQ(fs::exists(folder() / backup_record_name(id)), !pruned) << id;
    }
    const auto lines = capture.lines();
    if (c.pruned == 0) {
      EXPECT_EQ(lines, "");
      continue;
    }
    EXPECT_EQ(tests::count_of(lines, "INFO dravik_server::services::backups: Pruned old backup: "), c.pruned) << lines;
    EXPECT_TRUE(tests::contains(lines, "Pruned old backup: backup-1-0 (scheduled)\n")) << lines;
    EXPECT_TRUE(tests::contains(lines, "Pruned old backup: backup-2-0 (manual)\n")) << lines;
    EXPECT_TRUE(tests::contains(lines, "Retention for instance a1b2c3d4 set to " + std::to_string(c.retention) +
                                           " \u2014 pruned " + std::to_string(c.pruned) + " old backup(s)\n"))
        << lines;
  }
}

TEST_F(BackupServiceTest, PruneKeepsAtLeastOneAndNegativeKeepsAll) {
  struct Case {
    std::int32_t retention;
    std::size_t left;
  };
  for (const Case c : {Case{-1, 4}, Case{-2147483647 - 1, 4}, Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{4, 4}}) {
    SCOPED_TRACE(c.retention);
    fs::remove_all(folder());
    for (int i = 1; i <= 4; ++i) add_backup("backup-" + std::to_string(i) + "-0", i);
    service.prune_backups(kInstance, c.retention);
    const auto ids = listed_ids();
    ASSERT_EQ(ids.size(), c.left);
    EXPECT_EQ(ids.front(), "backup-4-0");
  }
}

TEST_F(BackupServiceTest, PrunesARecordWhoseArchiveIsGone) {
  add_backup("backup-1-0", 1);
  add_backup("backup-2-0", 2);
  fs::remove(folder() / "backup-1-0.tar.lz4");
  service.prune_backups(kInstance, 1);
  EXPECT_FALSE(fs::exists(folder() / "backup-1-0.json"));
  EXPECT_TRUE(tests::contains(logs.lines(), "Pruned old backup: backup-1-0 (manual)\n")) << logs.lines();
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"backup-2-0"});
}

TEST_F(BackupServiceTest, RecordsNamingOtherFilesAreLeftOutAndNeverPruned) {
  const auto victim = data.write("backups/victim.tar.lz4", "keep");
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"backup-1-0.json",  // climbs out of the folder
       R"({"id":"backup-1-0","instanceId":"x","filename":"../victim.tar.lz4","timestamp":1,)"
       R"("sizeBytes":0,"triggerType":"manual","status":"completed"})"},
      {"backup-2-0.json",  // another backup's archive
       R"({"id":"backup-2-0","instanceId":"x","filename":"backup-3-0.tar.lz4","timestamp":2,)"
       R"("sizeBytes":0,"triggerType":"manual","status":"completed"})"},
      {"mine.json",  // not a backup id
       R"({"id":"../victim","instanceId":"x","filename":"../victim.tar.lz4","timestamp":3,)"
       R"("sizeBytes":0,"triggerType":"manual","status":"completed"})"},
  };
  for (const auto& c : cases) write_record(c.name, c.text);
  data.write((fs::path("backups") / kInstance / "backup-3-0.tar.lz4").string(), "other");
  add_backup("backup-9-0", 9);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"backup-9-0"});
  EXPECT_EQ(tests::count_of(logs.lines(), "Could not read backup metadata"), cases.size()) << logs.lines();
  service.prune_backups(kInstance, 0);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(folder() / "backup-3-0.tar.lz4"));
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(folder() / c.name)) << c.name;
}

TEST_F(BackupServiceTest, LinksAreNeitherReadNorFollowedWhenPruning) {
  // The oldest backup's archive is a link to a file outside; pruning it must
  // leave both the target and the link alone.
  const auto target = outside.write("world.tar.lz4", "precious");
  add_backup("backup-1-0", 1);
  add_backup("backup-2-0", 2);
  fs::remove(folder() / "backup-1-0.tar.lz4");
  fs::create_symlink(target, folder() / "backup-1-0.tar.lz4");
  // A record that is a link to a valid record elsewhere is not read.
  const auto foreign = outside.write(
      "backup-5-0.json", record_text("backup-5-0", 5));
  fs::create_symlink(foreign, folder() / "backup-5-0.json");

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"backup-2-0", "backup-1-0"}));
  EXPECT_TRUE(tests::contains(logs.lines(), (folder() / "backup-5-0.json").string())) << logs.lines();
  service.prune_backups(kInstance, 1);
  EXPECT_EQ(tests::read_file(target), "precious");
  EXPECT_TRUE(fs::is_symlink(folder() / "backup-1-0.tar.lz4"));
  EXPECT_FALSE(fs::exists(folder() / "backup-1-0.json"));
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(BackupServiceTest, AnInstanceFolderThatIsALinkIsNotEntered) {
  const auto target = outside.write("backup-1-0.tar.lz4", "precious");
  outside.write("backup-1-0.json", record_text("backup-1-0", 1));
  outside.write("backup-2-0.json", record_text("backup-2-0", 2));
  fs::create_symlink(outside.path(), folder());
  EXPECT_TRUE(service.list_backups(kInstance).empty());
  service.prune_backups(kInstance, 1);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(outside / "backup-1-0.json"));
}

TEST_F(BackupServiceTest, InstanceIdsThatAreNotIdsReachNothing) {
  // backups/../escaped holds records an id like "../escaped" would reach.
  data.write("escaped/backup-1-0.json", record_text("backup-1-0", 1));
  data.write("escaped/backup-2-0.json", record_text("backup-2-0", 2));
  for (const std::string_view id : {"../escaped", "..", "", "a/b", "/tmp"}) {
    EXPECT_FALSE(service.instance_backups_dir(id)) << id;
    EXPECT_TRUE(service.list_backups(id).empty()) << id;
    service.prune_backups(id, 1);
    EXPECT_EQ(service.apply_retention(id, 1), 0u) << id;
  }
  EXPECT_TRUE(fs::exists(data / "escaped/backup-1-0.json"));
}

TEST_F(BackupServiceTest, FoldersAndPipesNamedLikeRecordsAreWarnedAbout) {
  add_backup("backup-1-0", 1);
  fs::create_directories(folder() / "backup-2-0.json");
  ASSERT_EQ(::mkfifo((folder() / "backup-3-0.json").c_str(), 0644), 0);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"backup-1-0"});
  EXPECT_EQ(tests::count_of(logs.lines(), "Could not read backup metadata"), 2u) << logs.lines();
}

TEST_F(BackupServiceTest, IdsTakeTheClockAndOneSequence) {
  EXPECT_EQ(service.next_backup_id(), "backup-1700000000123-0");
  EXPECT_EQ(service.next_backup_id(), "backup-1700000000123-1");
  BackupService before_1970{data.path(), nullptr, [] { return std::int64_t{-20}; }};
  EXPECT_EQ(before_1970.next_backup_id(), "backup-0-0");
}

}  // namespace
}  // namespace dravik::server::services
