#include "core/fs/listed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::fs {
namespace {

using tests::TempDir;

// What a game server can put where a listing saw a regular file: each is
// left unopened (a pipe would block, a link would lead elsewhere).
TEST(OpenListedRegularFile, OpensOnlyARegularFileAndNeverWaits) {
  TempDir dir;
  dir.write("target.txt", "t");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mknod((dir / "socket").c_str(), S_IFSOCK | 0644, 0), 0);
  std::filesystem::create_symlink(dir / "target.txt", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  OwnedFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"pipe", "socket", "link", "folder"}) {
    auto opened = open_listed_regular_file(folder.get(), name);
    ASSERT_TRUE(opened) << name;
    EXPECT_FALSE(opened->has_value()) << name;
  }
  auto regular = open_listed_regular_file(folder.get(), "target.txt");
  ASSERT_TRUE(regular && regular->has_value());
  EXPECT_EQ(tests::read_descriptor((*regular)->get()), "t");
  EXPECT_EQ(::fcntl((*regular)->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  auto gone = open_listed_regular_file(folder.get(), "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ENOENT);
}

}  // namespace
}  // namespace dravik::core::fs
