/*
 * Checks who owns a temporary file and when it disappears. A file is made in a plain folder,
 * beneath a root, or in an opened TempFolder, then filled, perhaps closed, and at last released,
 * renamed into place or dropped. Dropping means leaving the scope or assigning an empty TempFile
 * over it, so the inner braces matter: what follows them looks at the folder after the file's
 * owner is gone. Counting a folder's entries shows whether a temporary was left behind.
 */
#include "core/fs/temp_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(TempFile, GoesWithItsOwnerUnlessReleased) {
  tests::TempDir folder;
  // Declared outside the braces, as the path is needed after the file that gave it is destroyed.
  stdfs::path dropped;
  {
    auto file = TempFile::create(folder.path());
    ASSERT_TRUE(file) << file.error();
    dropped = file->path();
    EXPECT_TRUE(dropped.filename().string().starts_with(kTempPrefix));
    ASSERT_TRUE(file->append("abc"));
    // Appending nothing succeeds and leaves the size at the 3 bytes of "abc".
    ASSERT_TRUE(file->append(""));
    EXPECT_EQ(file->size(), 3u);
  }
  EXPECT_FALSE(stdfs::exists(dropped));

  auto kept = TempFile::create(folder.path(), "body-");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->append("xyz"));
  const stdfs::path released = kept->release();
  // Drops the object after its release: the file must survive this, now that whoever took the path
  // owns it.
  kept = TempFile();
  EXPECT_EQ(tests::read_file(released), "xyz");
  EXPECT_TRUE(released.filename().string().starts_with("body-"));
}

// The request routes answer this sentence: it names no host path.
TEST(TempFile, AFileThatCannotBeMadeIsToldWithoutItsFolder) {
  tests::TempDir folder;
  auto file = TempFile::create(folder / "gone");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Could not create a temporary file: No such file or directory");
}

// Paths here are relative to the root, both the one the file reports and the one it is renamed to;
// a test that wants the host path has to join the root in front.
TEST(TempFile, ABeneathFileIsRenamedIntoPlaceOrRemovedBeneathItsRoot) {
  tests::TempDir root;
  root.write("sub/target.txt", "old");
  {
    auto file = TempFile::create_beneath(root.path(), "sub", kTempPrefix);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(file->path().is_relative());
    ASSERT_TRUE(file->append("new"));
    ASSERT_TRUE(file->rename_into("sub/target.txt"));
    // Once renamed, the file has no temporary path left, and the end of the scope must not take
    // away what was put in place.
    EXPECT_TRUE(file->path().empty());
  }
  EXPECT_EQ(tests::read_file(root / "sub/target.txt"), "new");
  {
    auto file = TempFile::create_beneath(root.path(), "sub", kTempPrefix);
    ASSERT_TRUE(file);
  }
  // Only target.txt remains: the first temporary became it, the second went with its owner.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root / "sub"), stdfs::directory_iterator()), 1);
  EXPECT_TRUE(TempFile::create_beneath(root.path(), "../outside", kTempPrefix).error().escapes);
}

TEST(TempFile, ARenameThatMustNotReplaceLeavesTheTargetAndRemovesTheFile) {
  tests::TempDir root;
  root.write("sub/target.txt", "old");
  // The link resolves to the existing sub/target.txt, so a rename that followed it would show as a
  // change of "old".
  std::filesystem::create_symlink("target.txt", root / "sub/link.txt");
  stdfs::create_directories(root / "sub/folder");
  // CreateNew must fail on any entry that holds the name, be it a file, a link or a folder, and
  // not just on regular files.
  for (const char* taken : {"sub/target.txt", "sub/link.txt", "sub/folder"}) {
    {
      auto file = TempFile::create_beneath(root.path(), "sub", kTempPrefix);
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->append("new"));
      auto moved = file->rename_into(taken, WriteDisposition::CreateNew);
      ASSERT_FALSE(moved) << taken;
      EXPECT_EQ(moved.error().errno_value, EEXIST) << taken;
    }
    EXPECT_EQ(tests::read_file(root / "sub/target.txt"), "old") << taken;
    EXPECT_TRUE(stdfs::is_symlink(root / "sub/link.txt")) << taken;
    EXPECT_TRUE(stdfs::is_directory(root / "sub/folder")) << taken;
    // The three are target.txt, link.txt and folder; a temporary left by the failed rename would
    // make it four. The inner scope has ended by now, so its file should be gone.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(root / "sub"), stdfs::directory_iterator()), 3) << taken;
  }
  auto file = TempFile::create_beneath(root.path(), "sub", kTempPrefix);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->rename_into("sub/free.txt", WriteDisposition::CreateNew));
  EXPECT_TRUE(stdfs::is_regular_file(root / "sub/free.txt"));
}

// A closed file holds no descriptor and is still its owner's: renamed into
// place, or removed with it, by its name, only while that name holds it.
TEST(TempFile, AClosedFileIsRenamedOrRemovedOnlyWhileItsNameHoldsIt) {
  tests::TempDir root;
  stdfs::create_directories(root / "sub");
  {
    auto file = TempFile::create_beneath(root.path(), "sub", kTempPrefix);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("whole"));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(file->fd(), -1);
    ASSERT_TRUE(file->rename_into("sub/placed.txt", WriteDisposition::CreateNew));
  }
  EXPECT_EQ(tests::read_file(root / "sub/placed.txt"), "whole");
  {
    auto file = TempFile::create_beneath(root.path(), "sub", kTempPrefix);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root / "sub"), stdfs::directory_iterator()), 1)
      << "dropped when closed too";

  // Someone who writes in the folder swaps the name: the swapped-in file is
  // neither put in place nor removed.
  auto file = TempFile::create_beneath(root.path(), "sub", kTempPrefix);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append("ours"));
  ASSERT_TRUE(file->close());
  // Kept as a full path now, because the file object is emptied before this name is read again.
  const stdfs::path temp = root.path() / file->path();
  stdfs::remove(temp);
  root.write(file->path().string(), "theirs");
  auto moved = file->rename_into("sub/target.txt", WriteDisposition::CreateNew);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().errno_value, ESTALE);
  EXPECT_EQ(moved.error().message, "Cannot write sub/target.txt: its temporary file was replaced before it was put in place");
  EXPECT_FALSE(stdfs::exists(root / "sub/target.txt"));
  // Dropping the owner would normally remove the file of that name; the content read next shows
  // that the swapped-in one was left alone.
  file = TempFile();
  EXPECT_EQ(tests::read_file(temp), "theirs");

  // Removed from under its name: the same, the user's name in the sentence.
  auto removed = TempFile::create_beneath(root.path(), "sub", kTempPrefix);
  ASSERT_TRUE(removed);
  ASSERT_TRUE(removed->close());
  stdfs::remove(root.path() / removed->path());
  moved = removed->rename_into("sub/target.txt", WriteDisposition::CreateNew);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().errno_value, ESTALE);
  EXPECT_EQ(moved.error().message, "Cannot write sub/target.txt: its temporary file was replaced before it was put in place");
  EXPECT_FALSE(stdfs::exists(root / "sub/target.txt"));
}

// Files made in one folder share its one descriptor and stay with that
// folder: moved away and its name made a link to another, they are renamed
// and removed where they were written, never through the link.
TEST(TempFile, FilesStayWithTheFolderTheyWereMadeInWhenItsPathLeadsElsewhere) {
  tests::TempDir root;
  stdfs::create_directories(root / "other");
  // Nothing has made "sub" before this call, so opening the folder must also create it.
  auto folder = TempFolder::open(root.path(), "sub");
  ASSERT_TRUE(folder) << folder.error().message;
  auto placed = TempFile::create_in(*folder, kTempPrefix);
  auto dropped = TempFile::create_in(*folder, kTempPrefix);
  ASSERT_TRUE(placed && dropped);
  ASSERT_TRUE(placed->append("placed"));
  ASSERT_TRUE(placed->close());
  ASSERT_TRUE(dropped->close());
  // Both files are closed by now, so they can be reached only through the folder they share, not
  // through descriptors of their own.
  stdfs::rename(root / "sub", root / "moved");
  stdfs::create_directory_symlink("other", root / "sub");

  // The name still begins with "sub", the path the folder was opened by, although that is now a
  // link to "other"; the file lands in "moved".
  ASSERT_TRUE(placed->rename_into("sub/placed.txt", WriteDisposition::CreateNew));
  dropped = TempFile();
  EXPECT_EQ(tests::read_file(root / "moved/placed.txt"), "placed");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root / "moved"), stdfs::directory_iterator()), 1)
      << "the other file removed where it was written";
  EXPECT_TRUE(stdfs::is_empty(root / "other"));

  // Only a plain name in its own folder is taken.
  auto file = TempFile::create_in(*folder, kTempPrefix);
  ASSERT_TRUE(file);
  auto elsewhere = file->rename_into("other/x.txt");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().refused);
  EXPECT_TRUE(stdfs::is_empty(root / "other"));
  // The length 10 keeps the zero byte inside the name: five characters, the zero, then four more.
  // A system call would stop at the zero and see "sub/x", so such a name must be refused and not
  // cut.
  auto cut_short = file->rename_into(std::string("sub/x\0.txt", 10));
  ASSERT_FALSE(cut_short);
  EXPECT_TRUE(cut_short.error().refused);
  EXPECT_TRUE(file->rename_into("sub/..").error().escapes);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root / "moved"), stdfs::directory_iterator()), 2)
      << "placed.txt and the file still waiting";
}

}  // namespace
}  // namespace dravik::core::fs
