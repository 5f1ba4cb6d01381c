#include "core/world/region_file.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/world/nbt_writer.hpp"
#include "tests/core/world/region_image.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::world {
namespace {

using Kind = NbtError::Kind;
using namespace testing;

TEST(RegionFileTest, ReadsEachCompressionAndAbsence) {
  const ByteVec plain = {10, 0, 0, 1, 0, 1, 'v', 42, 0};
  const ByteVec zlib = zlib_of(plain);
  auto gzip_image = nbt_encode_gzip(NbtCompound{{"v", NbtValue{std::int8_t{42}}}});
  ASSERT_TRUE(gzip_image.has_value());
  const ByteVec gzip = *gzip_image;
  RegionImage image;
  image.entry(0, 2, 1).record(2, static_cast<std::uint32_t>(zlib.size() + 1), 2, zlib);
  image.entry(1, 3, 1).record(3, static_cast<std::uint32_t>(gzip.size() + 1), 1, gzip);
  image.entry(2, 4, 1).record(4, static_cast<std::uint32_t>(plain.size() + 1), 3, plain);
  image.entry(1023, 5, 1).record(5, static_cast<std::uint32_t>(plain.size() + 1), 3, plain);
  image.entry(3, 0, 0);                                   // never written
  image.entry(4, 6, 0);                                   // sector count 0
  image.entry(5, 0, 1);                                   // offset 0
  image.entry(6, 6, 1).record(6, 0, 0, {});               // length 0
  tests::TempDir dir;
  const auto path = image.write(dir);

  struct Case {
    std::int32_t x, z;
    bool present;
  };
  for (const Case c : {Case{0, 0, true}, Case{1, 0, true}, Case{2, 0, true}, Case{-1, -1, true}, Case{32, 64, true},
                       Case{3, 0, false}, Case{4, 0, false}, Case{5, 0, false}, Case{6, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << c.x << "," << c.z);
    auto chunk = read_region_chunk(path, c.x, c.z);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().describe();
    ASSERT_EQ(chunk->has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(**chunk, plain);
    }
  }
}

// Hostile records: each refused with its own error before anything is sized
// from the stated length, and inflation stops at the cap.
TEST(RegionFileTest, RefusesHostileRecords) {
  const ByteVec bomb = zlib_of(ByteVec(kRegionMaxChunkBytes + 4096, 0));
  ASSERT_LT(bomb.size(), 255 * kRegionSectorBytes);
  const ByteVec small = {10, 0, 0, 0};

  struct Case {
    const char* name;
    RegionImage image;
    Kind kind;
    std::string_view text;
  };
  std::vector<Case> cases;
  cases.push_back({"offset past the file", RegionImage{}.entry(0, 100, 1), Kind::Invalid, kRegionChunkPastEnd});
  cases.push_back({"4 GiB length", RegionImage{}.entry(0, 2, 1).record(2, 0xFFFFFFFFU, 2, small), Kind::Invalid,
                   kRegionChunkBeyondSectors});
  cases.push_back({"length beyond its sectors", RegionImage{}.entry(0, 2, 1).record(2, 5000, 2, ByteVec(6000, 1)),
                   Kind::Invalid, kRegionChunkBeyondSectors});
  cases.push_back({"truncated file", RegionImage{}.entry(0, 2, 2).record(2, 6000, 2, ByteVec(100, 1), false),
                   Kind::Invalid, kRegionChunkPastEnd});
  cases.push_back({"header cut short", RegionImage{}.entry(0, 2, 1).record(2, 0, 0, {}, false), Kind::Invalid,
                   kRegionChunkPastEnd});
  cases.back().image.bytes.resize(2 * kRegionSectorBytes + 3);
  cases.push_back({"zlib bomb past the cap",
                   RegionImage{}.entry(0, 2, sectors_for(bomb.size() + 5)).record(2, static_cast<std::uint32_t>(bomb.size() + 1), 2, bomb),
                   Kind::TooLarge, ""});
  cases.push_back({"unknown compression byte", RegionImage{}.entry(0, 2, 1).record(2, 5, 4, small), Kind::Invalid,
                   kRegionUnknownCompression});
  cases.push_back({"corrupt zlib stream", RegionImage{}.entry(0, 2, 1).record(2, 5, 2, small), Kind::Decompress, ""});
  cases.push_back({"location table cut short", RegionImage{}, Kind::Invalid, kRegionChunkPastEnd});
  cases.back().image.bytes.resize(2);
  cases.push_back({"empty file", RegionImage{}, Kind::Invalid, kRegionChunkPastEnd});
  cases.back().image.bytes.clear();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    auto chunk = read_region_chunk(c.image.write(dir), 0, 0);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().kind, c.kind) << chunk.error().describe();
    if (!c.text.empty()) {
      EXPECT_TRUE(chunk.error().text.starts_with(c.text)) << chunk.error().describe();
    }
  }

  tests::TempDir dir;
  auto missing = read_region_chunk(dir / "r.9.9.mca", 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::Io);
}

// A FIFO where a region file belongs (a hostile server folder) answers at once.
TEST(RegionFileTest, AFifoInItsPlaceIsRefusedWithoutWaiting) {
  tests::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "r.0.0.mca").c_str(), 0600), 0);
  auto got = read_region_chunk(dir / "r.0.0.mca", 0, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, NbtError::Kind::Io);
}

}  // namespace
}  // namespace dravik::core::world
