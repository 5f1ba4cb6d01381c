/*
 * Checks how the gzipped NBT of a level.dat file is reduced to a summary of seed, version, name
 * and game settings. Trees built in memory are encoded and read back both from disk and straight
 * from memory, and the two routes must agree. The failure tests feed damaged, oversized, missing
 * or unreadable files and expect a specific kind of error. Inputs around the size limit come from
 * gzip_padded, which streams its output through zlib.
 */
#include "core/world/level_dat.hpp"

#include <sys/stat.h>

#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/world/nbt_reader.hpp"
#include "core/world/nbt_writer.hpp"
#include "tests/core/world/nbt_bytes.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::world {
namespace {

NbtValue compound(std::initializer_list<std::pair<const std::string, NbtValue>> entries) {
  return NbtValue{NbtCompound(entries)};
}

// A failed encoding is recorded and gives empty bytes, so the calling test goes on and fails at
// the read.
std::vector<std::uint8_t> gzip_of(const NbtCompound& root) {
  auto packed = nbt_encode_gzip(root);
  EXPECT_TRUE(packed.has_value());
  return packed.value_or(std::vector<std::uint8_t>{});
}

std::filesystem::path write_bytes(const tests::TempDir& dir, const std::vector<std::uint8_t>& bytes) {
  // The length is passed explicitly because the bytes contain zeros, which would end a C string
  // early.
  return dir.write("level.dat", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Gzip of `prefix` followed by zero bytes up to `total`, deflated in slices so the
// plain image never sits in memory whole.
std::vector<std::uint8_t> gzip_padded(const std::vector<std::uint8_t>& prefix, std::size_t total) {
  // Zeroed fields make zlib use its own allocator.
  z_stream stream{};
  // Window bits of 15 plus 16 ask zlib for a gzip wrapper instead of its own format. Level 1 keeps
  // packing many megabytes of zeros quick.
  EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> slice(1 << 20);
  std::vector<std::uint8_t> buffer(1 << 16);
  std::size_t fed = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    std::size_t n = 0;
    // Once everything is fed, n stays 0 and further rounds only finish the stream; a total of 0
    // goes straight there.
    if (fed < total) {
      n = std::min(slice.size(), total - fed);
      // The slice is reused, so it is cleared each round; otherwise prefix bytes from an earlier
      // round would appear again.
      std::fill(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(n), 0);
      // Here i counts from the start of the whole image, so a prefix may run over several slices.
      // One longer than total is cut off at total.
      for (std::size_t i = fed; i < prefix.size() && i < fed + n; ++i) slice[i - fed] = prefix[i];
    }
    fed += n;
    stream.next_in = slice.data();
    stream.avail_in = static_cast<uInt>(n);
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      // Z_FINISH may be given only with the last input, as zlib accepts no more data after it.
      status = deflate(&stream, fed == total ? Z_FINISH : Z_NO_FLUSH);
      // A completely filled buffer means more output may be waiting, so the inner loop repeats. It
      // also uses up the slice before the next round overwrites it.
      out.insert(out.end(), buffer.begin(), buffer.end() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// Builds an expected summary field by field.
struct Want {
  LevelDatSummary s;
  // The comma runs the assignment first and then yields the object, which lets the setters chain.
  Want& seed(std::int64_t v) { return s.seed = v, *this; }
  Want& minecraft_version(std::string v) { return s.minecraft_version = std::move(v), *this; }
  Want& level_name(std::string v) { return s.level_name = std::move(v), *this; }
  Want& data_version(std::uint32_t v) { return s.data_version = v, *this; }
  Want& difficulty(std::uint8_t v) { return s.difficulty = v, *this; }
  Want& hardcore(bool v) { return s.hardcore = v, *this; }
  Want& allow_commands(bool v) { return s.allow_commands = v, *this; }
};

TEST(LevelDatTest, Summaries) {
  // RandomSeed comes before the seed in WorldGenSettings. The release is the Version name if that
  // reads like a version, otherwise it is looked up from DataVersion, so 3955 with "../../x" gives
  // 1.21.1. Difficulty keeps its low byte: 258 is 0x102 and gives 2, while -1 gives 255.
  const struct {
    const char* name;
    NbtCompound root;
    LevelDatSummary want;
  } cases[] = {
      {"modern world, seed in WorldGenSettings",
       {{"Data", compound({{"DataVersion", NbtValue{std::int32_t{3955}}},
                           {"LevelName", NbtValue{std::string("world")}},
                           {"WorldGenSettings", compound({{"seed", NbtValue{std::int64_t{-42}}}})},
                           {"Version", compound({{"Name", NbtValue{std::string("1.21.1")}}})},
                           {"Difficulty", NbtValue{std::int8_t{2}}},
                           {"hardcore", NbtValue{std::int8_t{1}}},
                           {"allowCommands", NbtValue{std::int8_t{0}}}})}},
       Want{}.seed(-42).minecraft_version("1.21.1").level_name("world").data_version(3955U).difficulty(2).hardcore(true).s},
      {"older world, RandomSeed wins",
       {{"Data", compound({{"RandomSeed", NbtValue{std::int64_t{1234567890123}}},
                           {"WorldGenSettings", compound({{"seed", NbtValue{std::int64_t{7}}}})},
                           {"allowCommands", NbtValue{std::int8_t{1}}}})}},
       Want{}.seed(1234567890123).allow_commands(true).s},
      {"release missing from the table reported as written",
       {{"Data", compound({{"DataVersion", NbtValue{std::int32_t{3578}}},
                           {"Version", compound({{"Name", NbtValue{std::string("1.20.2")}}})}})}},
       Want{}.minecraft_version("1.20.2").data_version(3578U).s},
      {"release from the data version",
       {{"Data", compound({{"DataVersion", NbtValue{std::int32_t{2586}}}})}},
       Want{}.minecraft_version("1.16.5").data_version(2586U).s},
      {"DataVersion as a Short",
       {{"Data", compound({{"DataVersion", NbtValue{std::int16_t{1976}}}})}},
       Want{}.minecraft_version("1.14.4").data_version(1976U).s},
      {"negative DataVersion is absent", {{"Data", compound({{"DataVersion", NbtValue{std::int32_t{-1}}}})}}, {}},
      {"negative DataVersion with a Version name",
       {{"Data", compound({{"DataVersion", NbtValue{std::int32_t{-1}}},
                           {"Version", compound({{"Name", NbtValue{std::string("1.8.9")}}})}})}},
       Want{}.minecraft_version("1.8.9").s},
      {"version name that is not version text is ignored",
       {{"Data", compound({{"DataVersion", NbtValue{std::int32_t{3955}}},
                           {"Version", compound({{"Name", NbtValue{std::string("../../x")}}})}})}},
       Want{}.minecraft_version("1.21.1").data_version(3955U).s},
      {"hardcore as a Short is false", {{"Data", compound({{"hardcore", NbtValue{std::int16_t{1}}}})}}, {}},
      {"Difficulty keeps its low 8 bits",
       {{"Data", compound({{"Difficulty", NbtValue{std::int32_t{258}}}})}}, Want{}.difficulty(2).s},
      {"Difficulty -1 reads 255",
       {{"Data", compound({{"Difficulty", NbtValue{std::int32_t{-1}}}})}}, Want{}.difficulty(255).s},
      {"lower-case data entry", {{"data", compound({{"LevelName", NbtValue{std::string("low")}}})}},
       Want{}.level_name("low").s},
      {"no Data entry: the root is the data",
       {{"LevelName", NbtValue{std::string("flat")}}, {"RandomSeed", NbtValue{std::int32_t{5}}}},
       Want{}.seed(5).level_name("flat").s},
      {"Data that is not a compound yields nothing",
       {{"Data", NbtValue{std::int32_t{1}}}, {"LevelName", NbtValue{std::string("x")}}}, {}},
      {"ill-typed fields stay absent",
       {{"Data", compound({{"LevelName", NbtValue{std::int32_t{1}}},
                           {"RandomSeed", NbtValue{std::string("1")}},
                           {"WorldGenSettings", NbtValue{std::int64_t{9}}},
                           {"Version", NbtValue{std::string("1.21")}},
                           {"DataVersion", NbtValue{std::int64_t{1} << 40}}})}},
       {}},
  };
  tests::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_bytes(dir, gzip_of(c.root));
    auto got = read_level_dat_summary(path);
    ASSERT_TRUE(got.has_value()) << got.error().describe();
    EXPECT_EQ(got->seed, c.want.seed);
    EXPECT_EQ(got->minecraft_version, c.want.minecraft_version);
    EXPECT_EQ(got->level_name, c.want.level_name);
    EXPECT_EQ(got->data_version, c.want.data_version);
    EXPECT_EQ(got->difficulty, c.want.difficulty);
    EXPECT_EQ(got->hardcore, c.want.hardcore);
    EXPECT_EQ(got->allow_commands, c.want.allow_commands);
    const auto from_memory = level_dat_summary_from_gzip(gzip_of(c.root));
    ASSERT_TRUE(from_memory.has_value());
    // Compares the whole summary, so a field missing from the checks above would still show a
    // difference between the two routes.
    EXPECT_EQ(*from_memory, *got);
  }
}

TEST(LevelDatTest, HostileFiles) {
  NbtCompound small;
  small.emplace("LevelName", NbtValue{std::string("w")});
  const auto good = gzip_of(small);
  std::vector<std::uint8_t> plain{nbt_tag::kCompound, 0, 0};
  ASSERT_TRUE(nbt_write_compound(small, plain).has_value());
  // The last 8 bytes of a gzip file are its checksum and length, so cutting 12 removes these and 4
  // bytes of the compressed data itself.
  const auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 12);
  const auto list_root = gzip_padded(testing::Bytes{}.u8(nbt_tag::kList).text("").u8(1).i32(0).b, 7);

  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    NbtError::Kind kind;
  } cases[] = {
      {"plain, uncompressed NBT", plain, NbtError::Kind::Decompress},
      {"truncated gzip", truncated, NbtError::Kind::Decompress},
      {"gzip header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 10), NbtError::Kind::Decompress},
      {"empty file", {}, NbtError::Kind::Decompress},
      {"corrupt deflate data", [&] {
         auto b = good;
         // Leaves the 10-byte gzip header and the 8-byte trailer alone and flips every bit between
         // them, so the header is still accepted and the error has to come from the compressed
         // data.
         for (std::size_t i = 10; i < b.size() - 8; ++i) b[i] ^= 0xFF;
         return b;
       }(), NbtError::Kind::Decompress},
      {"root that is not a compound", list_root, NbtError::Kind::UnknownTag},
      {"gzip bomb one byte past 64 MiB", gzip_padded({}, kLevelDatMaxInflated + 1), NbtError::Kind::TooLarge},
  };
  tests::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_bytes(dir, c.bytes);
    auto got = read_level_dat_summary(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind) << got.error().describe();
    if (c.kind == NbtError::Kind::TooLarge) {
      // 64 * 1024 * 1024: the error reports the limit, not the larger size of the input.
      EXPECT_EQ(got.error().count, 67108864);
    }
    if (c.kind == NbtError::Kind::Decompress) {
      EXPECT_FALSE(got.error().text.empty());
    }
    // The reader that takes bytes must fail in the same way, without any file involved.
    auto from_memory = level_dat_summary_from_gzip(c.bytes);
    ASSERT_FALSE(from_memory.has_value());
    EXPECT_EQ(from_memory.error().kind, c.kind);
  }
}

// The limit is inclusive. Together with the case one byte above it in HostileFiles, this pins the
// boundary from both sides.
TEST(LevelDatTest, ExactlyTheCapIsRead) {
  std::vector<std::uint8_t> image{nbt_tag::kCompound, 0, 0};
  NbtCompound root;
  root.emplace("LevelName", NbtValue{std::string("edge")});
  ASSERT_TRUE(nbt_write_compound(root, image).has_value());
  // The reader ignores what follows the root, so zero padding fills the file to the cap.
  auto got = level_dat_summary_from_gzip(gzip_padded(image, kLevelDatMaxInflated));
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(got->level_name, "edge");
}

TEST(LevelDatTest, MissingFileIsIo) {
  tests::TempDir dir;
  auto got = read_level_dat_summary(dir / "absent.dat");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, NbtError::Kind::Io);
  // The system's own error code is kept next to the kind, so a caller can tell a missing file from
  // other I/O failures.
  EXPECT_EQ(got.error().io, std::errc::no_such_file_or_directory);
}

// A FIFO where level.dat belongs (a hostile server folder) answers at once.
TEST(LevelDatTest, AFifoInItsPlaceIsRefusedWithoutWaiting) {
  tests::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "level.dat").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer turns up, and none ever does here,
  // so a plain open would hang the test rather than fail it.
  auto got = read_level_dat_summary(dir / "level.dat");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, NbtError::Kind::Io);
}

}  // namespace
}  // namespace dravik::core::world
