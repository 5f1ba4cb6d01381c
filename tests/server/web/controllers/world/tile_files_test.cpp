/*
 * Checks that a path beneath a root opens only when it leads to a regular file without passing a
 * link; the descriptor and the file information come back together.
 */
#include "server/web/controllers/world/tile_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::web::controllers::world {
namespace {

namespace fs = std::filesystem;
using tests::TempDir;

TEST(TileFiles, OpensOnlyRegularFilesReachedWithoutLinks) {
  TempDir dir;
  dir.write("root/a/b/file", "inside");
  dir.write("outside/file", "outside");
  fs::create_directory_symlink(dir / "outside", dir / "root/a/out");
  fs::create_directory_symlink("b", dir / "root/a/near");
  fs::create_symlink(dir / "outside/file", dir / "root/a/b/link");
  ASSERT_EQ(::mkfifo((dir / "root/a/fifo").c_str(), 0600), 0);

  auto opened = open_regular_no_links(dir / "root", "a/b/file");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(tests::read_descriptor(opened->fd.get()), "inside");
  EXPECT_EQ(opened->info.st_size, 6);

  // A link that stays inside the root (near) is refused too, as is a path with .. that would end
  // at the good file. Opening the fifo must not wait for a writer, or the test would hang.
  for (const char* rel : {"a/out/file", "a/near/file", "a/b/link", "a/fifo", "a/b", "a/../a/b/file", "/etc/passwd",
                          "a/b/missing", ""}) {
    EXPECT_FALSE(open_regular_no_links(dir / "root", rel).has_value()) << rel;
  }
}

}  // namespace
}  // namespace dravik::server::web::controllers::world
