#include "core/world/surface_extraction.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/world/region_image.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::world {
namespace {

namespace fs = std::filesystem;
using namespace testing;

int chunk_index(int chunk_x, int chunk_z) { return (chunk_z & 31) * 32 + (chunk_x & 31); }

// The chunks (by their north-west column) that gave columns.
std::set<std::pair<int, int>> chunks_of(const SurfaceMap& map) {
  std::set<std::pair<int, int>> chunks;
  for (const auto& [key, column] : map.columns) chunks.insert({column.x >> 4, column.z >> 4});
  return chunks;
}

TEST(SurfaceExtractionTest, AMissingFolderGivesAnEmptyMap) {
  tests::TempDir dir;
  dir.write("file", "x");
  for (const auto& folder : {dir / "missing", dir / "file"}) {
    const auto map = extract_region_surfaces(folder, 0, 0, 100);
    EXPECT_TRUE(map.columns.empty());
    EXPECT_EQ(map.chunks_parsed, 0U);
    EXPECT_EQ(map.min_elevation, 320);
    EXPECT_EQ(map.max_elevation, -64);
  }
}

// Centre (0, 0), radius 100: regions -1..0 and chunks -7..6 on each axis;
// whole chunks are read, so columns reach 15 blocks past the radius.
TEST(SurfaceExtractionTest, ReadsOnlyTheChunksInsideTheRadius) {
  tests::TempDir dir;
  const ByteVec stone = one_block_chunk("minecraft:stone", 4);
  const ByteVec high = one_block_chunk("minecraft:sand", 6, "minecraft:desert");
  RegionImage{}.chunk(chunk_index(6, 6), stone).chunk(chunk_index(7, 7), stone).chunk(chunk_index(0, 7), stone)
      .write(dir, "r.0.0.mca");
  RegionImage{}.chunk(chunk_index(-7, -7), high).chunk(chunk_index(-8, -7), stone).write(dir, "r.-1.-1.mca");
  RegionImage{}.chunk(chunk_index(-1, 3), stone).write(dir, "r.-1.0.mca");
  // r.0.-1 is missing: its area stays empty, the others still count.
  RegionImage{}.chunk(chunk_index(32, 0), stone).write(dir, "r.1.0.mca");  // outside the radius

  const auto map = extract_region_surfaces(dir.path(), 0, 0, 100);
  EXPECT_EQ(map.chunks_parsed, 3U);
  EXPECT_EQ(chunks_of(map), (std::set<std::pair<int, int>>{{-7, -7}, {-1, 3}, {6, 6}}));
  EXPECT_EQ(map.columns.size(), 3U * 256);
  EXPECT_EQ(map.min_elevation, 79);
  EXPECT_EQ(map.max_elevation, 111);
  const auto& corner = map.columns.at({111, 111});
  EXPECT_EQ(corner.block_name, "minecraft:stone");
  const auto& far = map.columns.at({-112, -112});
  EXPECT_EQ(far.block_name, "minecraft:sand");
  EXPECT_EQ(far.biome, "minecraft:desert");
  EXPECT_EQ(far.y, 111);
}

TEST(SurfaceExtractionTest, SkipsFifosAndLinksOut) {
  tests::TempDir outside;
  RegionImage{}.chunk(0, one_block_chunk("minecraft:stone", 4)).write(outside);
  tests::TempDir dir;
  fs::create_symlink(outside / "r.0.0.mca", dir / "r.0.0.mca");
  ASSERT_EQ(::mkfifo((dir / "r.-1.-1.mca").c_str(), 0600), 0);
  RegionImage{}.chunk(chunk_index(-1, 0), one_block_chunk("minecraft:stone", 4)).write(dir, "r.-1.0.mca");
  const auto map = extract_region_surfaces(dir.path(), 0, 0, 20);
  EXPECT_EQ(chunks_of(map), (std::set<std::pair<int, int>>{{-1, 0}}));
}

}  // namespace
}  // namespace dravik::core::world
