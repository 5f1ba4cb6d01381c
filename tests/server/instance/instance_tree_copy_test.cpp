#include "server/instance/instance_tree_copy.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "tests/fixtures/sparse_files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/fixtures/tree_snapshot.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::instance {
namespace {

namespace fs = std::filesystem;
using core::backup::ArchiveCeilings;
using tests::read_file;
using tests::TempDir;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

using tests::contains;

TreeCopyOptions within(std::uint64_t max_files, std::uint64_t max_bytes) {
  return TreeCopyOptions{.ceilings = ArchiveCeilings{.max_files = max_files, .max_bytes = max_bytes}};
}

// Files and bytes count as a restore counts them, a sparse file at its full
// length; past either ceiling the sentence gives the whole tree's totals.
TEST(CopyInstanceTreeTest, APastTheCeilingsTreeIsRefusedWithItsTotals) {
  struct Case {
    const char* name;
    std::uint64_t max_files, max_bytes;
    bool sparse;
    std::string error;  // empty: copied
  } cases[] = {
      {"more files", 2, kNoLimit, false,
       "Cannot clone: the instance holds 3 files; a clone, like a restore, accepts 2."},
      {"more bytes", kNoLimit, 10, false,
       "Cannot clone: the instance holds 12 bytes; a clone, like a restore, accepts 10."},
      {"both", 2, 10, false,
       "Cannot clone: the instance holds 3 files and 12 bytes; a clone, like a restore, accepts 2 files and 10 bytes."},
      {"a sparse file at its full length", kNoLimit, kGiB, true,
       "Cannot clone: the instance holds 1,073,741,836 bytes; a clone, like a restore, accepts 1,073,741,824."},
      {"exactly at both", 3, 12, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* name : {"source/a", "source/server/b", "source/server/world/c"}) dir.write(name, "data");
    if (c.sparse) tests::plant_sparse_file(dir / "source/server/libraries/big.jar", kGiB, "PK", "end");
    auto copied = copy_instance_tree(dir / "source", dir / "target", within(c.max_files, c.max_bytes));
    if (!c.error.empty()) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().kind, core::model::InstanceError::Kind::TooLarge);
      EXPECT_EQ(copied.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(read_file(dir / "target/server/world/c"), "data");
  }
}

// A folder an install killed midway left at the top of the instance folder
// is neither copied nor counted against the ceilings; names that only look
// alike, or lie deeper, are the instance's own.
TEST(CopyInstanceTreeTest, AKilledInstallsFolderIsLeftOutAndNotCounted) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) dir.write(fmt::format("source/.server.installing-AbC123/libraries/l{}.jar", i), "jar");
  dir.write("source/.server.installing-Zz9/short.txt", "kept");
  dir.write("source/server/.server.installing-AbC123/deeper.txt", "kept");
  dir.write("source/server/server.properties", "motd=Hi");
  // Three files fit; with the leftover's five counted the copy would not.
  auto copied = copy_instance_tree(dir / "source", dir / "target", within(3, kNoLimit));
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(tests::snapshot_tree(dir / "target"),
            (std::map<std::string, std::string>{{".server.installing-Zz9", "<dir>"},
                                                {".server.installing-Zz9/short.txt", "kept"},
                                                {"server", "<dir>"},
                                                {"server/.server.installing-AbC123", "<dir>"},
                                                {"server/.server.installing-AbC123/deeper.txt", "kept"},
                                                {"server/server.properties", "motd=Hi"}}));
}

// A hostile server folder: links lead out, a pipe and a socket stand where
// files belong. None is followed or opened; each is said in the log by its
// place in the instance folder, and the rest is copied.
TEST(CopyInstanceTreeTest, LinksPipesAndSocketsAreSkippedAndSaid) {
  TempDir dir;
  dir.write("outside/secret.txt", "secret");
  dir.write("source/server/server.properties", "motd=Hi");
  fs::create_symlink(dir / "outside/secret.txt", dir / "source/server/secret.txt");
  fs::create_directory_symlink(dir / "outside", dir / "source/server/world");
  ASSERT_EQ(::mkfifo((dir / "source/server/level.dat").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((dir / "source/server/socket").c_str(), S_IFSOCK | 0600, 0), 0);
  tests::LogCapture log;
  auto copied = copy_instance_tree(dir / "source", dir / "target", within(kNoLimit, kNoLimit));
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(read_file(dir / "target/server/server.properties"), "motd=Hi");
  for (const char* skipped : {"secret.txt", "world", "level.dat", "socket"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target/server" / skipped))) << skipped;
  }
  const std::string lines = log.lines();
  for (const char* line : {"Skipping symbolic link \"server/secret.txt\" while copying an instance",
                           "Skipping symbolic link \"server/world\" while copying an instance",
                           "Skipping \"server/level.dat\" while copying an instance: it is neither a file nor a folder",
                           "Skipping \"server/socket\" while copying an instance: it is neither a file nor a folder"}) {
    EXPECT_TRUE(contains(lines, line)) << line << "\n" << lines;
  }
  EXPECT_FALSE(contains(lines, dir.path().string())) << lines;
}

// What stands in the target's way is never written through (a link there
// leads out) and fails the copy with a sentence naming the entry within the
// instance folder, never a host path; so does a tree nested too deeply.
TEST(CopyInstanceTreeTest, FailuresNameEntriesWithinTheInstanceFolder) {
  std::string deep = "server";
  for (int depth = 1; depth < kMaxTreeCopyDepth; ++depth) deep += "/d";
  using Kind = core::model::InstanceError::Kind;
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> plant;
    Kind kind;
    std::string error;
  } cases[] = {
      {"a link to a folder in the target",
       [](const TempDir& dir) { fs::create_directory_symlink(dir / "outside", dir / "target/server"); }, Kind::Io,
       "Cannot copy server: File exists"},
      {"a link to a file in the target",
       [](const TempDir& dir) {
         dir.write("source/notes.txt", "notes");
         fs::create_symlink(dir / "outside/kept.txt", dir / "target/notes.txt");
       },
       Kind::Io, "Cannot copy notes.txt: File exists"},
      {"folders nested too deeply",
       [&](const TempDir& dir) { dir.write("source/" + deep + "/d/deepest.txt", "deep"); }, Kind::Conflict,
       fmt::format("Cannot copy {}/d: folders nested more than {} deep are not cloned", deep, kMaxTreeCopyDepth)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("outside/kept.txt", "kept");
    dir.write("source/server/server.properties", "motd=Hi");
    fs::create_directories(dir / "target");
    c.plant(dir);
    auto copied = copy_instance_tree(dir / "source", dir / "target", within(kNoLimit, kNoLimit));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, c.kind);
    EXPECT_EQ(copied.error().message, c.error);
    EXPECT_FALSE(contains(copied.error().message, dir.path().string()));
    EXPECT_EQ(read_file(dir / "outside/kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(dir / "outside/server.properties"));
  }
}

}  // namespace
}  // namespace dravik::server::instance
