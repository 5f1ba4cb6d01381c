/*
 * Checks a read that takes a path and a size limit: a regular file no larger than the limit comes
 * back whole, and other entries come back as an error. The refusals run from a table, where each
 * case plants one entry in a fresh TempDir and names the error code it must give.
 */
#include "core/fs/bounded_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::fs {
namespace {

using tests::TempDir;

TEST(ReadRegularFileNoFollow, ReadsAFileOfAtMostTheLimit) {
  TempDir dir;
  const auto path = dir.write("file.txt", "12345");
  // Both files sit exactly on their limit, 5 bytes with 5 and 0 bytes with 0: the bound is
  // inclusive, and an empty file is a success.
  EXPECT_EQ(read_regular_file_no_follow(path, 5), "12345");
  EXPECT_EQ(read_regular_file_no_follow(dir.write("empty.txt", ""), 0), "");
}

// What a game server can plant where the panel expects its file: each is
// refused by kind, without being read or waited on.
TEST(ReadRegularFileNoFollow, RefusesWhatIsNoRegularFileOfTheLimit) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(TempDir&)> plant;
    std::errc error;
  };
  const std::vector<Case> cases = {
      {"missing", [](TempDir& dir) { return dir / "absent"; }, std::errc::no_such_file_or_directory},
      {"link", [](TempDir& dir) {
         std::filesystem::create_symlink(dir.write("target.txt", "secret"), dir / "link");
         return dir / "link";
       }, std::errc::too_many_symbolic_link_levels},
      {"folder", [](TempDir& dir) {
         std::filesystem::create_directories(dir / "folder");
         return dir / "folder";
       }, std::errc::is_a_directory},
      {"fifo", [](TempDir& dir) {
         // Nothing opens this pipe for writing, so a plain blocking open for reading would hang
         // the test instead of failing it.
         EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
         return dir / "fifo";
       }, std::errc::invalid_argument},
      {"over_the_limit", [](TempDir& dir) { return dir.write("big.txt", "123456"); }, std::errc::file_too_large},
      {"sparse_giant", [](TempDir& dir) {
         const auto path = dir.write("sparse.txt", "x");
         std::filesystem::resize_file(path, 1ULL << 30);
         return path;
       }, std::errc::file_too_large},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto read = read_regular_file_no_follow(c.plant(dir), 5);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace dravik::core::fs
