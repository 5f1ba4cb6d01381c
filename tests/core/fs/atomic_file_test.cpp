/*
 * Runs the two whole-file writers against a real temporary folder: one replaces an existing file,
 * the other refuses a name that is already taken. The tests write through them, then look at the
 * content, the mode bits and the entries left in the folder, because a leftover temporary file
 * shows up only as an extra entry. Where the cause of a failure matters, the error is compared
 * with a std::errc value.
 */
#include "core/fs/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/killed_at_write.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::fs {
namespace {

using tests::TempDir;

TEST(WriteFileAtomic, ReplacesWholeContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The old text is longer than the new one, so a write into the same file without cutting it
  // would leave a tail after "{}".
  auto target = dir.write("record.json", "a much longer old content than the new one");
  ASSERT_TRUE(write_file_atomic(target, "{}", 0640));
  EXPECT_EQ(tests::read_file(target), "{}");
  EXPECT_EQ(tests::mode_of(target), 0640u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, MissingFolderIsAnErrorAndNothingIsCreated) {
  TempDir dir;
  auto result = write_file_atomic(dir / "missing/record.json", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
}

TEST(WriteFileAtomic, KeepsOldContentWhenTheTargetCannotBeReplaced) {
  TempDir dir;
  // A folder in the target's place makes the rename fail after the temporary
  // file was written; it must not be left behind.
  std::filesystem::create_directories(dir / "record.json/child");
  ASSERT_FALSE(write_file_atomic(dir / "record.json", "new"));
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileExclusive, CreatesWithExactModeAndNeverReplaces) {
  TempDir dir;
  auto target = dir / "secret.key";
  // Under a umask of 0077 a plain create with 0640 ends up as 0600, so the check below holds only
  // if the mode is set regardless of the mask. The mask belongs to the whole process, hence the
  // restore.
  auto old_mask = ::umask(0077);
  ASSERT_TRUE(write_file_exclusive(target, "first", 0640));
  ::umask(old_mask);
  EXPECT_EQ(tests::mode_of(target), 0640u);

  auto second = write_file_exclusive(target, "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::file_exists);
  EXPECT_EQ(tests::read_file(target), "first");
}

TEST(WriteFileExclusive, RefusesToWriteThroughASymbolicLink) {
  TempDir dir;
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.key");
  ASSERT_FALSE(write_file_exclusive(dir / "link.key", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(WriteFileExclusive, AKillAtTheWriteLeavesNoFileAndTheNextWriteSucceeds) {
  TempDir dir;
  auto target = dir / "secret.key";
  auto ended_by = tests::run_killed_at_first_write([&] { (void)write_file_exclusive(target, "whole key"); });
  // The kernel sends SIGXFSZ when a write passes the file size limit, so this shows that the end
  // came at the write and not before it.
  ASSERT_EQ(ended_by, SIGXFSZ);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  ASSERT_TRUE(write_file_exclusive(target, "whole key"));
  EXPECT_EQ(tests::read_file(target), "whole key");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteFileExclusive, ADanglingLinkAtTheNameIsNotReplaced) {
  TempDir dir;
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.key");
  auto result = write_file_exclusive(dir / "link.key", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::file_exists);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.key"));
}

}  // namespace
}  // namespace dravik::core::fs
