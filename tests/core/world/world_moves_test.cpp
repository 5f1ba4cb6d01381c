#include "core/world/world_moves.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/entry_exists.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::world {
namespace {

namespace stdfs = std::filesystem;

// The folder check comes first because std::filesystem::is_empty also accepts a regular file and
// is true for one of zero bytes. With the error_code overloads a missing path gives false instead
// of an exception.
bool is_empty_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec) && stdfs::is_empty(p, ec);
}

// The root itself gives an empty path, which is different from no result. Dots are resolved before
// the comparison: "/data/a/../b" gives "b", while "/data/../x" leaves the root. Comparison goes by
// whole components, so "/database/x" is not beneath "/data".
TEST(WorldMovesTest, RelativeBeneath) {
  const struct {
    const char* root;
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/data", "/data/a/b", "a/b"},   {"/data/", "/data/a/./b/", "a/b"}, {"/data", "/data", ""},
      {"/data", "/data/a/../b", "b"},  {"/data", "/data/../x", {}},       {"/data", "/database/x", {}},
      {"/data", "/other", {}},         {"/data", "relative/x", {}},       {"/data", "/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    const auto got = relative_beneath(c.root, c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->native(), *c.want);
    }
  }
}

TEST(WorldMovesTest, MissingSourceMovesNothingAndCreatesNothing) {
  tests::TempDir dir;
  auto moved = move_dir_recursive(dir.path(), dir / "absent", dir / "dest/inner");
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(*moved, 0U);
  // Not even the parent of the destination is created when there is nothing to move.
  EXPECT_FALSE(tests::exists_itself(dir / "dest"));

  // A source that is a file or a link to a folder is no folder to move.
  dir.write("file", "x");
  stdfs::create_directories(dir / "real/sub");
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  for (const char* source : {"file", "link"}) {
    // value_or(99) turns an error into a mismatch, so the call must succeed and also report zero.
    EXPECT_EQ(move_dir_recursive(dir.path(), dir / source, dir / "dest").value_or(99), 0U);
  }
  EXPECT_FALSE(tests::exists_itself(dir / "dest"));
  EXPECT_TRUE(stdfs::is_directory(dir / "real/sub"));
}

TEST(WorldMovesTest, MovesANestedTree) {
  tests::TempDir dir;
  dir.write("src/a.txt", "one");
  dir.write("src/x/b.txt", "two");
  dir.write("src/x/y/c.txt", "three");
  stdfs::create_directories(dir / "src/empty");
  dir.write("dest/x/b.txt", "old");  // replaced

  auto moved = move_dir_recursive(dir.path(), dir / "src", dir / "dest");
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  // Counts the files a.txt, b.txt and c.txt. The folders x, x/y and empty are not included.
  EXPECT_EQ(*moved, 3U);
  // The source folder itself remains, emptied. Taking it away is a separate step, for which
  // remove_empty_tree exists.
  EXPECT_TRUE(is_empty_folder(dir / "src"));
  EXPECT_EQ(tests::read_file(dir / "dest/a.txt"), "one");
  EXPECT_EQ(tests::read_file(dir / "dest/x/b.txt"), "two");
  EXPECT_EQ(tests::read_file(dir / "dest/x/y/c.txt"), "three");
  // Empty folders are carried over as well, although they add nothing to the count.
  EXPECT_TRUE(is_empty_folder(dir / "dest/empty"));
}

// Links and other special entries stay where they are, and nothing they point
// at is moved or touched; the folders holding them stay too.
TEST(WorldMovesTest, LinksAreNeverFollowed) {
  tests::TempDir dir;
  dir.write("outside/secret/s.mca", "secret");
  dir.write("root/world/region/r.0.0.mca", "region");
  stdfs::create_directory_symlink(dir / "outside/secret", dir / "root/world/region/linked");
  // Named like a region file, so it could be told from a real one only by its type.
  stdfs::create_symlink(dir / "outside/secret/s.mca", dir / "root/world/region/r.9.9.mca");
  // A FIFO is neither file, folder nor link. Opening one for reading can block until a writer
  // appears, so a mover must not treat it as a plain file.
  ASSERT_EQ(::mkfifo((dir / "root/world/region/fifo").c_str(), 0600), 0);

  auto moved = move_dir_recursive(dir / "root", dir / "root/world/region", dir / "root/world/new");
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(*moved, 1U);
  EXPECT_EQ(tests::read_file(dir / "root/world/new/r.0.0.mca"), "region");
  EXPECT_TRUE(stdfs::is_symlink(dir / "root/world/region/linked"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "root/world/region/r.9.9.mca"));
  EXPECT_TRUE(tests::exists_itself(dir / "root/world/region/fifo"));
  EXPECT_FALSE(tests::exists_itself(dir / "root/world/new/linked"));
  EXPECT_FALSE(tests::exists_itself(dir / "root/world/new/r.9.9.mca"));
  EXPECT_EQ(tests::read_file(dir / "outside/secret/s.mca"), "secret");

  // Removing the leftovers keeps the links' targets.
  auto gone = remove_empty_tree(dir / "root", dir / "root/world/region");
  ASSERT_TRUE(gone.has_value());
  // Leftover entries are a normal outcome: the call succeeds with false and is no error.
  EXPECT_FALSE(*gone);
  EXPECT_EQ(tests::read_file(dir / "outside/secret/s.mca"), "secret");
}

// EPERM stands for a path that is not beneath the root, EINVAL for a destination equal to or
// inside the source. The "climbing out" case begins with the root's own path and leaves it through
// "..", so comparing prefixes of the text would not catch it.
TEST(WorldMovesTest, RefusesPathsOutsideTheRootOrIntoItself) {
  tests::TempDir dir;
  dir.write("root/src/a", "a");
  dir.write("elsewhere/b", "b");
  const auto root = dir / "root";
  const struct {
    const char* name;
    stdfs::path source;
    stdfs::path destination;
    int err;
  } cases[] = {
      {"source outside", dir / "elsewhere", root / "dest", EPERM},
      {"destination outside", root / "src", dir / "elsewhere", EPERM},
      {"climbing out", root / "src", root / ".." / "elsewhere", EPERM},
      {"relative source", "root/src", root / "dest", EPERM},
      {"into itself", root / "src", root / "src/inner", EINVAL},
      {"onto itself", root / "src", root / "src", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto moved = move_dir_recursive(root, c.source, c.destination);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().code.value(), c.err) << moved.error().message;
    EXPECT_FALSE(moved.error().message.empty());
  }
  EXPECT_EQ(tests::read_file(root / "src/a"), "a");
  EXPECT_EQ(tests::read_file(dir / "elsewhere/b"), "b");
  // The refusal comes before any folder is made at the destination.
  EXPECT_FALSE(tests::exists_itself(root / "src/inner"));

  // Through a link inside the root the destination is still inside the source.
  stdfs::create_directory_symlink(root / "src", root / "alias");
  // alias points to src, so alias/inner is really src/inner. The two paths look unrelated as text;
  // the overlap appears only once the link is resolved.
  auto moved = move_dir_recursive(root, root / "src", root / "alias/inner");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().code.value(), EINVAL);

  // A destination reached through a link leading out of the root is refused too.
  stdfs::create_directory_symlink(dir / "elsewhere", root / "out");
  moved = move_dir_recursive(root, root / "src", root / "out/inner");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().code.value(), EPERM) << moved.error().message;
  EXPECT_FALSE(tests::exists_itself(dir / "elsewhere/inner"));
  EXPECT_EQ(tests::read_file(root / "src/a"), "a");

  // The root itself is refused just like a folder outside it, so only something strictly beneath
  // the root can be removed.
  for (const auto& folder : {dir / "elsewhere", root}) {
    auto removed = remove_empty_tree(root, folder);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code.value(), EPERM);
  }
}

// rename(2) failing with EXDEV, as across file systems: each file is copied.
int rename_across_devices(int, const char*, int, const char*) {
  // Follows the convention of renameat: -1 with the reason in errno. The caller needs EXDEV to
  // choose copying over giving up.
  errno = EXDEV;
  return -1;
}

// Puts a link to a file outside the root where the file being moved was, as
// a hostile process could between the listing and the copy.
stdfs::path g_swap_target;
// Both calls work relative to old_dir, so the swap happens in the very folder the mover is working
// on. The link's target comes from g_swap_target because the arguments of a rename function have
// no room for it.
int rename_after_swapping_in_a_link(int old_dir, const char* old_name, int, const char*) {
  ::unlinkat(old_dir, old_name, 0);
  ::symlinkat(g_swap_target.c_str(), old_dir, old_name);
  // Set last, since unlinkat and symlinkat may change errno themselves.
  errno = EXDEV;
  return -1;
}

TEST(WorldMovesTest, CopiesAcrossFileSystems) {
  tests::TempDir dir;
  dir.write("src/a.txt", "one");
  dir.write("src/x/b.txt", std::string(600 * 1024, 'b'));
  ::chmod((dir / "src/a.txt").c_str(), 0640);
  // Replacing an existing file must work when copying too, not just with rename.
  dir.write("dest/a.txt", "old");

  auto moved = move_dir_recursive(dir.path(), dir / "src", dir / "dest", {.rename = rename_across_devices});
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(*moved, 2U);
  // A copy alone would leave the originals behind; the sources must be deleted afterwards for this
  // to count as a move.
  EXPECT_TRUE(is_empty_folder(dir / "src"));
  EXPECT_EQ(tests::read_file(dir / "dest/a.txt"), "one");
  EXPECT_EQ(tests::read_file(dir / "dest/x/b.txt"), std::string(600 * 1024, 'b'));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dest/a.txt").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be the 0640 set on the
  // source, so the copy carries permissions over.
  EXPECT_EQ(st.st_mode & 0777, 0640U);
}

TEST(WorldMovesTest, TheCopyNeverFollowsALink) {
  tests::TempDir dir;
  dir.write("outside/secret", "secret");
  dir.write("root/src/a.txt", "one");
  // Must be set before the move, because the replacement rename reads it during the call.
  g_swap_target = dir / "outside/secret";

  auto moved = move_dir_recursive(dir / "root", dir / "root/src", dir / "root/dest",
                                  {.rename = rename_after_swapping_in_a_link});
  ASSERT_FALSE(moved.has_value());
  // ELOOP is what open(2) reports for a link when O_NOFOLLOW is given. The copy fails at the
  // swapped entry instead of reading through it.
  EXPECT_EQ(moved.error().code.value(), ELOOP) << moved.error().message;
  // No file may be left at the destination, neither an empty one nor one holding the secret.
  EXPECT_FALSE(tests::exists_itself(dir / "root/dest/a.txt"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "root/src/a.txt"));
  EXPECT_EQ(tests::read_file(dir / "outside/secret"), "secret");
}

TEST(WorldMovesTest, MovesDimensionFolders) {
  tests::TempDir dir;
  for (const char* f : {"region/r.0.0.mca", "entities/r.0.0.mca", "poi/r.0.0.mca", "data/raids.dat", "data/x/y.dat"}) {
    dir.write(std::string("w/DIM-1/") + f, f);
  }
  // A folder outside the four that are moved. It keeps DIM-1 from becoming empty.
  dir.write("w/DIM-1/other/keep.txt", "keep");

  auto moved = move_dimension_folders(dir.path(), dir / "w/DIM-1", dir / "n");
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(*moved, 5U);
  // Unlike move_dir_recursive, which leaves its emptied source standing, this call also removes
  // the four source folders.
  for (const char* f : {"region", "entities", "poi", "data"}) {
    EXPECT_FALSE(tests::exists_itself(dir / "w/DIM-1" / f)) << f;
  }
  EXPECT_EQ(tests::read_file(dir / "n/data/x/y.dat"), "data/x/y.dat");
  EXPECT_EQ(tests::read_file(dir / "w/DIM-1/other/keep.txt"), "keep");
  EXPECT_FALSE(tests::exists_itself(dir / "n/other"));
}

TEST(WorldMovesTest, RemoveEmptyTree) {
  const struct {
    const char* name;
    std::function<void(const tests::TempDir&)> fill;
    // Describes the state after the call and not whether something was deleted: a tree that was
    // never there counts as gone.
    bool gone;
    std::vector<const char*> kept;
  } cases[] = {
      {"never there", [](const auto&) {}, true, {}},
      {"nested empty folders", [](const auto& d) { stdfs::create_directories(d / "t/a/b/c"); }, true, {}},
      {"a file deep inside", [](const auto& d) { d.write("t/a/b/file", "x"); }, false, {"t/a/b/file"}},
      {"a link to a folder", [](const auto& d) {
         stdfs::create_directories(d / "t");
         stdfs::create_directories(d / "target/inner");
         stdfs::create_directory_symlink(d / "target", d / "t/link");
       },
       false, {"t/link", "target/inner"}},
      {"a file in its place", [](const auto& d) { d.write("t", "x"); }, false, {"t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    c.fill(dir);
    auto gone = remove_empty_tree(dir.path(), dir / "t");
    ASSERT_TRUE(gone.has_value()) << gone.error().message;
    EXPECT_EQ(*gone, c.gone);
    // Compares the reported result with the disk, so a wrong return value and a wrong deletion are
    // both noticed.
    EXPECT_EQ(tests::exists_itself(dir / "t"), !c.gone);
    for (const char* kept : c.kept) {
      EXPECT_TRUE(tests::exists_itself(dir / kept)) << kept;
    }
  }
}

}  // namespace
}  // namespace dravik::core::world
