/*
 * Checks the start-up pass that settles restores cut short by a crash. A real folder in rollback
 * named by a plain backup id means an unfinished restore and is moved back over the instance; the
 * prefix .done- means a finished one, whose folder is deleted. Folders with a time suffix, links
 * and archives are left alone. Each test lays out such a state by hand, runs the pass once and
 * checks its counts and the files.
 */
#include "server/services/backups/backup_recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fixtures/backup_archives.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kBackupId = "backup-1797380514461-0";

// A data folder with instance "abcd1234" holding `level` as its world.
class BackupRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { data.write("instances/abcd1234/server/world/level.txt", "current"); }

  stdfs::path backups() const { return data / "backups/abcd1234"; }
  std::string level() const { return tests::read_file(data / "instances/abcd1234/server/world/level.txt"); }

  tests::TempDir data;
};

// Only a run's temporary is unfinished: an archive under its own name is
// whole, whether its record was written or an administrator copied it in.
TEST_F(BackupRecoveryTest, ArchivesStayWithOrWithoutTheirRecords) {
  data.write("backups/abcd1234/backup-1700000000003-0.tar.lz4", "copied in by hand");
  data.write("backups/abcd1234/backup-1797380000000-0.tar.lz4", "whole");
  data.write("backups/abcd1234/backup-1797380000000-0.json", "{}");
  data.write("backups/abcd1234/notes.tar.lz4", "not a backup id: not ours");
  // Taken over the whole data folder, so a file added, removed or changed anywhere in it would
  // show.
  const auto before = core::backup::testing::snapshot(data.path());

  recover_interrupted_backups(data.path());
  EXPECT_EQ(core::backup::testing::snapshot(data.path()), before);
}

TEST_F(BackupRecoveryTest, AnUnfinishedRestoreIsRolledBack) {
  // The restore moved the instance aside and died half way through unpacking.
  stdfs::create_directories(backups() / "rollback");
  // The rename takes the old world away with the folder; the write after it creates a new instance
  // folder holding only the partial file.
  stdfs::rename(data / "instances/abcd1234", backups() / "rollback" / kBackupId);
  data.write("instances/abcd1234/server/world/half.txt", "partly restored");

  const auto recovery = recover_interrupted_backups(data.path());
  EXPECT_EQ(recovery.restores_rolled_back, 1u);
  EXPECT_EQ(level(), "current");
  // The partial file being gone shows that the folder was replaced and not merged with the old
  // one.
  EXPECT_FALSE(stdfs::exists(data / "instances/abcd1234/server/world/half.txt"));
  EXPECT_FALSE(stdfs::exists(backups() / "rollback" / kBackupId));
}

TEST_F(BackupRecoveryTest, ARestoreKilledBeforeItsFreshFolderIsRolledBackToo) {
  stdfs::create_directories(backups() / "rollback");
  // No instance folder exists now, so the rollback has nothing to clear away before it moves the
  // old one back.
  stdfs::rename(data / "instances/abcd1234", backups() / "rollback" / kBackupId);

  EXPECT_EQ(recover_interrupted_backups(data.path()).restores_rolled_back, 1u);
  EXPECT_EQ(level(), "current");
}

TEST_F(BackupRecoveryTest, AFinishedRestoresRollbackIsRemovedAndTheRestoredInstanceKept) {
  // The text differs from the instance's "current", so level() tells which of the two folders was
  // kept.
  data.write("backups/abcd1234/rollback/.done-backup-1797380514461-0/server/world/level.txt", "before the restore");
  // An older restore's folder kept by name and time stays the user's.
  data.write("backups/abcd1234/rollback/backup-1797380514461-0.1797380600000/server/x", "kept");

  const auto recovery = recover_interrupted_backups(data.path());
  EXPECT_EQ(recovery.rollbacks_removed, 1u);
  EXPECT_EQ(recovery.restores_rolled_back, 0u);
  EXPECT_EQ(level(), "current");
  EXPECT_FALSE(stdfs::exists(backups() / "rollback/.done-backup-1797380514461-0"));
  EXPECT_TRUE(stdfs::exists(backups() / "rollback/backup-1797380514461-0.1797380600000/server/x"));
}

TEST_F(BackupRecoveryTest, ALinkedRollbackFolderIsNeverFollowed) {
  tests::TempDir outside;
  outside.write("server/world/level.txt", "outside");
  stdfs::create_directories(backups() / "rollback");
  // The name is a valid backup id, so only its being a link keeps it from counting as an
  // unfinished restore. The second link stands where an instance's whole backups folder would be.
  stdfs::create_directory_symlink(outside.path(), backups() / "rollback" / kBackupId);
  stdfs::create_directory_symlink(outside.path(), data / "backups/linked");

  EXPECT_EQ(recover_interrupted_backups(data.path()).restores_rolled_back, 0u);
  EXPECT_EQ(level(), "current");
  EXPECT_EQ(tests::read_file(outside / "server/world/level.txt"), "outside");
}

}  // namespace
}  // namespace dravik::server::services
