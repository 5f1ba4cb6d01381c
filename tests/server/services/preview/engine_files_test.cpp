#include "server/services/preview/engine_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/fixtures/sparse_files.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services::preview {
namespace {

namespace fs = std::filesystem;
using tests::read_file;
using tests::TempDir;

// Kept map tiles go through here: `name` in `folder` beneath root.
std::expected<void, std::string> write_tile(const fs::path& root, const fs::path& folder, std::string_view name,
                                            std::string_view bytes) {
  return write_file_beneath_atomic(root, folder / name, bytes, 0644);
}

TEST(EngineFiles, WritesWholeFilesAndNeverThroughLinks) {
  TempDir dir;
  dir.write("outside/sentinel", "keep");
  fs::create_directories(dir / "root");
  ASSERT_TRUE(write_tile(dir / "root", ".cache/tiles/s-a", "r.0.0.png", "one").has_value());
  ASSERT_TRUE(write_tile(dir / "root", ".cache/tiles/s-a", "r.0.0.png", "two").has_value());
  EXPECT_EQ(read_file(dir / "root/.cache/tiles/s-a/r.0.0.png"), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "root/.cache/tiles/s-a"), fs::directory_iterator{}), 1);

  // A link in the file's place is replaced, never written through.
  fs::create_symlink(dir / "outside/sentinel", dir / "root/.cache/tiles/s-a/r.1.1.png");
  ASSERT_TRUE(write_tile(dir / "root", ".cache/tiles/s-a", "r.1.1.png", "tile").has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "root/.cache/tiles/s-a/r.1.1.png"));
  EXPECT_EQ(read_file(dir / "outside/sentinel"), "keep");

  // A linked folder on the way is refused.
  fs::create_directory_symlink(dir / "outside", dir / "root/.cache/tiles/s-b");
  EXPECT_FALSE(write_tile(dir / "root", ".cache/tiles/s-b", "r.0.0.png", "x").has_value());
  EXPECT_FALSE(write_tile(dir / "root", ".cache/../x", "r.0.0.png", "x").has_value());
  EXPECT_FALSE(write_tile(dir / "root", ".cache", "../r.png", "x").has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator{}), 1);
  EXPECT_EQ(read_file(dir / "outside/sentinel"), "keep");
}

// A gibibyte planted as a sparse file in the server folder (the libraries
// an engine folder gets a copy of) takes no disk in the copy either.
TEST(EngineFiles, ASparseFileIsCopiedSparse) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  TempDir dir;
  tests::plant_sparse_file(dir / "server/libraries/big.jar", kGiB, "PK", "end");
  fs::create_directories(dir / "engine/libraries");
  auto copied = copy_file_beneath(dir / "server/libraries/big.jar", dir / "engine", "libraries/big.jar",
                                  core::fs::WriteDisposition::CreateNew);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(fs::file_size(dir / "engine/libraries/big.jar"), kGiB);
  EXPECT_LT(tests::allocated_bytes(dir / "engine/libraries/big.jar"), tests::kMiB);
  EXPECT_EQ(tests::read_at(dir / "engine/libraries/big.jar", kGiB - 3, 3), "end");
}

}  // namespace
}  // namespace dravik::server::services::preview
