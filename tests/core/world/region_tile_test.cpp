#include "core/world/region_tile.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/image/png_codec.hpp"
#include "core/world/block_colour.hpp"
#include "tests/core/world/map_pixels_checks.hpp"
#include "tests/core/world/nbt_bytes.hpp"
#include "tests/core/world/real_regions.hpp"
#include "tests/core/world/region_image.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::world {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int kSide = kRegionTileSide;

image::Raster decode_tile(const std::string& png) {
  auto raster = image::decode_png(png);
  EXPECT_TRUE(raster.has_value());
  if (!raster) return {};
  EXPECT_EQ(raster->width, static_cast<std::uint32_t>(kSide));
  EXPECT_EQ(raster->height, static_cast<std::uint32_t>(kSide));
  EXPECT_EQ(raster->channels, 4);
  return *raster;
}

// The top blocks the independent reader wrote for one real region file:
// (column, row) within the region -> (block, biome, y).
struct ExpectedColumn {
  std::string block;
  std::string biome;
  int y = 0;
};
using ExpectedColumns = std::map<std::pair<int, int>, ExpectedColumn>;

ExpectedColumns read_expected(const fs::path& file, int rx, int rz) {
  ExpectedColumns columns;
  std::vector<std::string> names;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "name") {
      std::size_t index = 0;
      std::string name;
      words >> index >> name;
      names.resize(index + 1);
      names[index] = name;
    } else if (kind == "chunk") {
      int cx = 0, cz = 0, count = 0;
      std::string biome;
      words >> cx >> cz >> biome >> count;
      int cell = 0;
      for (std::string token; words >> token;) {
        int repeat = 1;
        if (const auto star = token.find('*'); star != std::string::npos) {
          repeat = std::stoi(token.substr(star + 1));
          token.resize(star);
        }
        for (int k = 0; k < repeat; ++k, ++cell) {
          if (token == "-") continue;
          const auto at = token.find('@');
          const int local_z = cell / 16;
          const int local_x = cell % 16;
          columns[{16 * cx + local_x - 512 * rx, 16 * cz + local_z - 512 * rz}] =
              ExpectedColumn{names.at(std::stoul(token.substr(0, at))), biome, std::stoi(token.substr(at + 1))};
        }
      }
      EXPECT_EQ(cell, 256) << line.substr(0, 40);
    }
  }
  return columns;
}

// The tile drawn from the expected top blocks: colour, north-west shading
// inside the region only, marker over columns, grid and background elsewhere.
Rgb expected_pixel(const ExpectedColumns& columns, int rx, int rz, int column, int row) {
  const auto it = columns.find({column, row});
  if (it == columns.end()) return (row % 16 == 0 || column % 16 == 0) ? kGrid : kBackground;
  const long x = 512L * rx + column;
  const long z = 512L * rz + row;
  if ((x == 0 && std::labs(z) < 4) || (z == 0 && std::labs(x) < 4)) return kMarker;
  float factor = 1.0F;
  if (const auto west = columns.find({column - 1, row - 1}); west != columns.end()) {
    factor = 1.0F + std::clamp(static_cast<float>(it->second.y - west->second.y) * 0.09F, -0.38F, 0.38F);
  }
  const MapColour base = block_map_colour(it->second.block, it->second.biome, it->second.y);
  const auto channel = [factor](std::uint8_t v) {
    return static_cast<int>(std::clamp(static_cast<float>(v) * factor, 0.0F, 255.0F));
  };
  return {channel(base.red), channel(base.green), channel(base.blue)};
}

TEST(RegionTileTest, RealRegionTilesMatchTheIndependentTopBlocks) {
  for (const auto& c : kRealRegions) {
    SCOPED_TRACE(c.version);
    const auto regions = real_region_files(c.version);
    ASSERT_EQ(regions.size(), 1U) << "run scripts/setup-deps";
    int rx = 0;
    int rz = 0;
    ASSERT_EQ(std::sscanf(regions.front().filename().c_str(), "r.%d.%d.mca", &rx, &rz), 2);
    const auto tile = render_region_tile(regions.front().parent_path(), rx, rz);
    ASSERT_EQ(tile.has_value(), c.has_columns);
    if (!tile) continue;
    const auto expected = read_expected(expected_surface_file(c.version), rx, rz);
    ASSERT_FALSE(expected.empty());
    const auto raster = decode_tile(*tile);
    ASSERT_EQ(raster.samples.size(), std::size_t{kSide} * kSide * 4);
    int wrong = 0;
    for (int row = 0; row < kSide; ++row) {
      for (int column = 0; column < kSide; ++column) {
        const Rgb want = expected_pixel(expected, rx, rz, column, row);
        const Rgb got = pixel(raster, column, row);
        if (got != want && ++wrong <= 5) {
          ADD_FAILURE() << "pixel " << column << "," << row << ": got " << got.r << "," << got.g << "," << got.b
                        << " want " << want.r << "," << want.g << "," << want.b;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Flat stone (y = 79) in the one chunk of each region that touches world (0, 0).
TEST(RegionTileTest, TheOriginMarkerShowsOnlyWhereAColumnExists) {
  struct Case {
    int rx, rz;
    int chunk_index;                       // z * 32 + x within the region
    std::vector<std::pair<int, int>> arm;  // (column, row) of marker pixels
  };
  const Case cases[] = {
      {0, 0, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {0, 2}, {0, 3}}},
      {-1, 0, 31, {{509, 0}, {510, 0}, {511, 0}}},
      {0, -1, 992, {{0, 509}, {0, 510}, {0, 511}}},
      {-1, -1, 1023, {}},
  };
  const ByteVec stone = one_block_chunk("minecraft:stone", 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "region " << c.rx << "," << c.rz);
    tests::TempDir dir;
    RegionImage{}.chunk(c.chunk_index, stone).write(dir, "r." + std::to_string(c.rx) + "." + std::to_string(c.rz) + ".mca");
    const auto tile = render_region_tile(dir.path(), c.rx, c.rz);
    ASSERT_TRUE(tile.has_value());
    const auto raster = decode_tile(*tile);
    const int chunk_column = 16 * (c.chunk_index % 32);
    const int chunk_row = 16 * (c.chunk_index / 32);
    int marked = 0;
    for (int row = 0; row < kSide; ++row) {
      for (int column = 0; column < kSide; ++column) {
        const bool in_chunk = column >= chunk_column && column < chunk_column + 16 && row >= chunk_row &&
                              row < chunk_row + 16;
        const bool on_arm = std::ranges::find(c.arm, std::pair{column, row}) != c.arm.end();
        const Rgb want = on_arm     ? kMarker
                         : in_chunk ? kStone
                         : (row % 16 == 0 || column % 16 == 0) ? kGrid
                                                                : kBackground;
        const Rgb got = pixel(raster, column, row);
        if (got == kMarker) ++marked;
        ASSERT_EQ(got, want) << column << "," << row;
      }
    }
    EXPECT_EQ(marked, static_cast<int>(c.arm.size()));
  }
}

// The north-west neighbour shades a column; outside the region nothing does.
TEST(RegionTileTest, ShadingLooksNorthWestWithinTheRegionOnly) {
  tests::TempDir dir;
  // Chunk (1, 1) is 16 blocks above chunk (0, 0): its first column and row
  // see a lower neighbour, the rest neighbours of its own height.
  RegionImage{}.chunk(0, one_block_chunk("minecraft:stone", 4)).chunk(33, one_block_chunk("minecraft:stone", 5))
      .write(dir, "r.3.3.mca");
  const auto tile = render_region_tile(dir.path(), 3, 3);
  ASSERT_TRUE(tile.has_value());
  const auto raster = decode_tile(*tile);
  EXPECT_EQ(pixel(raster, 0, 0), (Rgb{125, 128, 132}));    // first row and column: never shaded
  EXPECT_EQ(pixel(raster, 5, 5), (Rgb{125, 128, 132}));    // level neighbour
  EXPECT_EQ(pixel(raster, 16, 16), (Rgb{172, 176, 182}));  // 16 higher: factor 1.38
  EXPECT_EQ(pixel(raster, 17, 16), (Rgb{125, 128, 132}));  // neighbour (16, 15) is absent
  EXPECT_EQ(pixel(raster, 20, 20), (Rgb{125, 128, 132}));
}

// Hostile region files: each gives no tile or only its sound chunks, at once.
TEST(RegionTileTest, HostileRegionFilesGiveNoneOrFewerChunks) {
  const ByteVec stone = one_block_chunk("minecraft:stone", 4);
  const ByteVec bomb = zlib_of(ByteVec(kRegionMaxChunkBytes + 4096, 0));
  testing::Bytes deep = testing::Bytes::root();
  for (int i = 0; i < 100000; ++i) deep.u8(10).text("a");
  const ByteVec deep_zlib = zlib_of(deep.b);
  ASSERT_LT(deep_zlib.size(), 250 * kRegionSectorBytes);

  struct Case {
    const char* name;
    RegionImage image;
    bool sound_chunk;  // chunk 1 holds stone next to the hostile chunk 0
  };
  std::vector<Case> cases;
  {
    // 255 sectors claimed, the file ends after a few bytes of the record.
    RegionImage image = RegionImage{}.chunk(1, stone);
    const auto sector = static_cast<std::uint32_t>(image.bytes.size() / kRegionSectorBytes);
    image.entry(0, sector, 255).record(sector, 1000000, 2, {1, 2, 3}, false);
    cases.push_back({"length past the end", image, true});
  }
  cases.push_back({"offset past the end", RegionImage{}.chunk(1, stone).entry(0, 9000, 4), true});
  cases.push_back({"zero sectors", RegionImage{}.chunk(1, stone).entry(0, 2, 0), true});
  cases.push_back({"zlib bomb", RegionImage{}.chunk(1, stone).chunk(0, bomb), true});
  cases.push_back({"deeply nested NBT", RegionImage{}.chunk(1, stone).chunk(0, deep_zlib), true});
  cases.push_back({"every chunk unreadable", RegionImage{}.chunk(0, bomb).entry(1, 2, 0).entry(2, 9000, 1), false});
  cases.push_back({"no chunk saved", RegionImage{}, false});
  cases.push_back({"cut inside the location table", RegionImage{}, false});
  cases.back().image.bytes.resize(100);
  cases.push_back({"empty file", RegionImage{}, false});
  cases.back().image.bytes.clear();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    c.image.write(dir);
    const auto tile = render_region_tile(dir.path(), 0, 0);
    ASSERT_EQ(tile.has_value(), c.sound_chunk);
    if (!tile) continue;
    const auto raster = decode_tile(*tile);
    EXPECT_EQ(pixel(raster, 20, 5), (Rgb{125, 128, 132}));  // chunk 1
    EXPECT_EQ(pixel(raster, 5, 5), kBackground);            // chunk 0 gave nothing
  }
}

TEST(RegionTileTest, NoTileThroughAFifoOrALinkOut) {
  tests::TempDir outside;
  const auto real = RegionImage{}.chunk(0, one_block_chunk("minecraft:stone", 4)).write(outside);
  ASSERT_TRUE(render_region_tile(outside.path(), 0, 0).has_value());

  tests::TempDir dir;
  fs::create_directory(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo" / "r.0.0.mca").c_str(), 0600), 0);
  EXPECT_FALSE(render_region_tile(dir / "fifo", 0, 0).has_value());  // returns at once: nobody writes the FIFO

  fs::create_directory(dir / "link");
  fs::create_symlink(real, dir / "link" / "r.0.0.mca");
  EXPECT_FALSE(render_region_tile(dir / "link", 0, 0).has_value());

  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "folder" / "r.0.0.mca");
  EXPECT_FALSE(render_region_tile(dir / "folder", 0, 0).has_value());
  EXPECT_FALSE(render_region_tile(dir / "missing", 0, 0).has_value());
}

TEST(RegionTileTest, ReadsFromAnOpenDescriptor) {
  const auto image = RegionImage{}.chunk(0, one_block_chunk("minecraft:sand", 4));
  const int fd = ::memfd_create("region", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, image.bytes.data(), image.bytes.size()), static_cast<ssize_t>(image.bytes.size()));
  const auto tile = render_region_tile(fd, 0, 0);
  ::close(fd);
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(pixel(decode_tile(*tile), 5, 5), (Rgb{225, 212, 162}));
}

}  // namespace
}  // namespace dravik::core::world
