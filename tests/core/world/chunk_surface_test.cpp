/*
 * Checks how the bytes of one chunk become a map of its topmost visible blocks, each with a height
 * and a biome. The small helpers nest: palette entries go into a section, sections into a chunk,
 * and encode turns the chunk into the uncompressed bytes that parse_chunk_surface reads into a
 * SurfaceMap. Repeated, ill-typed or broken members are written byte by byte instead. The last
 * test sends whole region files through the same parser, renders the result as text and compares
 * it line by line with what an independent reader wrote.
 */
#include "core/world/chunk_surface.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/world/nbt_writer.hpp"
#include "core/world/region_file.hpp"
#include "tests/core/world/nbt_bytes.hpp"
#include "tests/core/world/real_regions.hpp"

namespace dravik::core::world {
namespace {

namespace fs = std::filesystem;

// The three leading bytes are the root's compound tag and a two-byte name length of zero;
// nbt_write_compound then adds the entries after them.
std::vector<std::uint8_t> encode(const NbtCompound& root) {
  std::vector<std::uint8_t> out = {nbt_tag::kCompound, 0, 0};
  EXPECT_TRUE(nbt_write_compound(root, out).has_value());
  return out;
}

NbtValue str(std::string text) { return NbtValue{std::move(text)}; }
// Palette entry in its compound form. A bare text made with str is the other form the tests use.
NbtValue block(std::string name) { return NbtValue{NbtCompound{{"Name", str(std::move(name))}}}; }

// Packs 4096 indices at `bits` each, never spanning (or spanning) two longs.
NbtLongArray pack(const std::vector<std::uint64_t>& indices, unsigned bits, bool spanning) {
  NbtLongArray words;
  // Without spanning, the bits left over at the top of a long stay unused: at 5 bits a long holds
  // 12 indices and 4 idle bits.
  const std::size_t per_word = 64 / bits;
  // Both sizes round up: 5 bits need 320 longs when spanning and 342 when not. The words must
  // start at zero because the indices are ORed into them.
  words.assign(spanning ? (4096 * bits + 63) / 64 : (4096 + per_word - 1) / per_word, 0);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    auto& w = reinterpret_cast<std::vector<std::uint64_t>&>(words);
    if (!spanning) {
      w[i / per_word] |= indices[i] << ((i % per_word) * bits);
      continue;
    }
    const std::size_t start = i * bits;
    // At 5 bits, index 12 starts at bit 60, so this keeps its low 4 bits in the first long and the
    // shift drops the fifth.
    w[start / 64] |= indices[i] << (start % 64);
    // Puts the dropped high bits at the bottom of the next long; for index 12 at 5 bits that is
    // one bit, shifted down by 4. The condition also rules out a start at bit 0, where the shift
    // would be by 64 and undefined.
    if (start % 64 + bits > 64) w[start / 64 + 1] |= indices[i] >> (64 - start % 64);
  }
  return words;
}

// The older layout keeps palette and data directly in the section and ignores the biome argument;
// the newer one nests them in block_states. Empty data still writes an empty array.
NbtCompound section(std::int8_t y, NbtList palette, NbtLongArray data, bool older, std::string biome = "") {
  if (older) return {{"Y", NbtValue{y}}, {"Palette", NbtValue{std::move(palette)}}, {"BlockStates", NbtValue{std::move(data)}}};
  NbtCompound s{{"Y", NbtValue{y}},
                {"block_states", NbtValue{NbtCompound{{"palette", NbtValue{std::move(palette)}}, {"data", NbtValue{std::move(data)}}}}}};
  // Without a biome name the member is left out altogether, which is how the tests reach the
  // plains default.
  if (!biome.empty()) s.emplace("biomes", NbtValue{NbtCompound{{"palette", NbtValue{NbtList{str(biome)}}}}});
  return s;
}

// The layout and the data version are set independently, so a chunk can pair the newer member
// names with a version that packs across longs.
NbtCompound chunk(std::vector<NbtCompound> sections, bool older, std::optional<std::int32_t> data_version = {}) {
  NbtList list;
  for (auto& s : sections) list.push_back(NbtValue{std::move(s)});
  NbtCompound root;
  if (data_version) root.emplace("DataVersion", NbtValue{*data_version});
  if (older) {
    root.emplace("Level", NbtValue{NbtCompound{{"Sections", NbtValue{std::move(list)}}}});
  } else {
    root.emplace("sections", NbtValue{std::move(list)});
  }
  return root;
}

// The minecraft: prefix may be left out, but another namespace or a different letter case makes a
// name opaque, and so does an empty name.
TEST(ChunkSurfaceTest, TransparentNames) {
  for (const auto& [name, transparent] : std::vector<std::pair<std::string, bool>>{
           {"air", true}, {"minecraft:air", true}, {"minecraft:short_grass", true}, {"minecraft:barrier", true},
           {"lily_of_the_valley", true}, {"mymod:air", false}, {"minecraft:AIR", false},
           {"minecraft:grass_block", false}, {"", false}}) {
    EXPECT_EQ(is_transparent_block(name), transparent) << name;
  }
}

// One layout of blocks per case: palette width, packing and layout differ, the
// top blocks must not.
TEST(ChunkSurfaceTest, DecodesPackedSectionsInEveryLayout) {
  // The parser sees only data_version, while spanning steers pack, so the two must agree in each
  // case: 1631, 1976 and 2230 go with spanning, 3953 without.
  struct Case {
    const char* name;
    std::size_t palette_size;
    bool older;
    std::optional<std::int32_t> data_version;
    bool spanning;
  };
  // The packings differ only where the width does not divide 64, that is at 5, 6 and 9 bits. At 4
  // and 8 bits both give the same longs, which is why the 16-entry case can do without a data
  // version.
  for (const Case& c : {Case{"2 entries", 2, false, 3953, false}, Case{"16 entries", 16, false, {}, false},
                        Case{"17 entries", 17, false, 3953, false}, Case{"older layout", 17, true, 2230, true},
                        Case{"spanning 1.13, 5 bits", 17, false, 1631, true},
                        Case{"33 entries", 33, true, 1976, true},
                        Case{"40 entries, 6 bits spanning", 40, false, 1631, true},
                        Case{"200 entries, 8 bits", 200, false, 3953, false},
                        Case{"200 entries, 8 bits spanning", 200, true, 1976, true},
                        Case{"300 entries, 9 bits", 300, false, 3953, false}}) {
    SCOPED_TRACE(c.name);
    // Two entries leave no room for the poppy.
    NbtList palette{block("minecraft:air")};
    if (c.palette_size > 2) palette.push_back(block("minecraft:poppy"));
    // With two entries index 0 stands in, so the cell above the top block is plain air.
    const std::uint64_t poppy = c.palette_size > 2 ? 1 : 0;
    while (palette.size() < c.palette_size) palette.push_back(block("minecraft:b" + std::to_string(palette.size())));
    // Width needed for the highest index, but at least 4 bits: 2 entries give 4, 17 give
    // bit_width(16) = 5, and 300 give bit_width(299) = 9.
    const auto bits = std::max(4U, static_cast<unsigned>(std::bit_width(c.palette_size - 1)));
    // Column (x, z) holds the last palette entry at local y = x, a poppy above
    // it, air above that; column (0, 0) stays air from top to bottom.
    std::vector<std::uint64_t> indices(4096, 0);
    for (int z = 0; z < 16; ++z) {
      for (int x = 0; x < 16; ++x) {
        if (x == 0 && z == 0) continue;
        // Cells are ordered by y, then z, then x. Since y equals x here, column (7, 5) lands at
        // 256 * 7 + 16 * 5 + 7 = 1879.
        indices[256 * x + 16 * z + x] = c.palette_size - 1;
        // At x = 15 the poppy would sit at local y 16, past the section and past the 4096 indices.
        if (x < 15) indices[256 * (x + 1) + 16 * z + x] = poppy;
      }
    }
    const auto bytes = encode(chunk({section(3, palette, pack(indices, bits, c.spanning), c.older)}, c.older, c.data_version));
    SurfaceMap map;
    // Chunk (-1, 2) starts at block x = -16 and z = 32, so a negative coordinate is covered too.
    ASSERT_TRUE(parse_chunk_surface(bytes, -1, 2, map).has_value());
    EXPECT_EQ(map.chunks_parsed, 1U);
    ASSERT_EQ(map.columns.size(), 255U);
    // The all-air column gets no entry at all, which leaves 255 of the 256.
    EXPECT_FALSE(map.columns.contains({-16, 32}));
    const auto& col = map.columns.at({-16 + 7, 32 + 5});
    EXPECT_EQ(col.block_name, "minecraft:b" + std::to_string(c.palette_size - 1));
    // Section 3 starts at y = 48, and the column at local x = 7 has its block 7 above that, below
    // the see-through poppy.
    EXPECT_EQ(col.y, 48 + 7);
    EXPECT_EQ(col.biome, "minecraft:plains");
    // The columns at x = 0 end at 48 and those at x = 15 at 63, so the bounds span the whole
    // section.
    EXPECT_EQ(map.min_elevation, 48);
    EXPECT_EQ(map.max_elevation, 48 + 15);
  }
}

// Indices past the palette name no block, and blocks whose long is missing
// are not there: the columns below them still settle.
TEST(ChunkSurfaceTest, IndicesPastThePaletteAndShortDataAreSeenThrough) {
  // At 4 bits pack returns the same longs either way; only the data version changes, which sends
  // the same data through the parser under both packings.
  for (const bool spanning : {false, true}) {
    SCOPED_TRACE(spanning ? "spanning" : "packed");
    const NbtList palette{block("minecraft:air"), block("minecraft:stone"), block("minecraft:dirt")};
    std::vector<std::uint64_t> indices(4096, 0);
    for (int column = 0; column < 256; ++column) {
      indices[256 * 2 + column] = 1;              // stone at local y 2
      indices[256 * 9 + column] = 2;              // dirt at local y 9, whose longs are cut off
      // The palette has indices 0 to 2, so 15 names nothing. Setting it in even columns only lets
      // the odd ones serve as a comparison.
      if (column % 2 == 0) indices[256 * 5 + column] = 15;  // past the palette at local y 5
    }
    auto data = pack(indices, 4, spanning);
    // 4 bits: 16 longs a layer; keep layers 0 to 8 only.
    data.resize(16 * 9);
    const auto bytes = encode(chunk({section(0, palette, std::move(data), false)}, false, spanning ? 1631 : 3953));
    SurfaceMap map;
    ASSERT_TRUE(parse_chunk_surface(bytes, 0, 0, map).has_value());
    ASSERT_EQ(map.columns.size(), 256U);
    for (const auto& [key, column] : map.columns) {
      EXPECT_EQ(column.block_name, "minecraft:stone");
      EXPECT_EQ(column.y, 2);
    }
  }
}

// A palette with one entry fills its whole section without any data. Section 5 covers y 80 to 95
// and hides the dirt of section -4, so every column ends at 95.
TEST(ChunkSurfaceTest, SingleEntryTopSectionAndLastBiomeWins) {
  NbtList stone{str("minecraft:stone")};
  NbtList dirt{block("minecraft:dirt")};
  // Stored lowest first; no packed data at all in the single-entry sections.
  const auto bytes = encode(chunk({section(-4, dirt, {}, false, "minecraft:desert"),
                                   section(5, stone, {}, false, "minecraft:forest")},
                                  false));
  SurfaceMap map;
  ASSERT_TRUE(parse_chunk_surface(bytes, 0, 0, map).has_value());
  ASSERT_EQ(map.columns.size(), 256U);
  for (const auto& [key, col] : map.columns) {
    EXPECT_EQ(col.block_name, "minecraft:stone");
    EXPECT_EQ(col.y, 95);
    EXPECT_EQ(col.biome, "minecraft:forest");
  }

  // A chunk without sections is still a parsed chunk: it counts, but yields no columns.
  SurfaceMap empty;
  ASSERT_TRUE(parse_chunk_surface(encode(NbtCompound{{"xPos", NbtValue{std::int32_t{1}}}}), 0, 0, empty).has_value());
  EXPECT_EQ(empty.chunks_parsed, 1U);
  EXPECT_TRUE(empty.columns.empty());
  // These bytes end inside the root's name length. The map is reused on purpose, to show that a
  // failed parse leaves its count at 1.
  EXPECT_FALSE(parse_chunk_surface(std::vector<std::uint8_t>{10, 0}, 0, 0, empty).has_value());
  EXPECT_EQ(empty.chunks_parsed, 1U);
}

// Members of the wrong type, repeated names and broken bytes the scan never
// looks at: read as a full decode of the chunk would read them.
TEST(ChunkSurfaceTest, IllTypedRepeatedAndBrokenMembersActAsInAFullDecode) {
  using testing::Bytes;
  // Writes a one-entry palette and closes both the entry and block_states. The section and the
  // root stay open, so callers add the two closing zeros themselves.
  const auto states = [](Bytes b, std::string_view block) {
    return b.u8(10).text("block_states").u8(9).text("palette").u8(10).i32(1).u8(8).text("Name").text(block).u8(0).u8(0);
  };
  // Opens a list of one compound. List elements carry no tag or name of their own, so the bytes
  // that follow are already the section's members.
  const auto sections = [](Bytes b, std::string_view name = "sections") { return b.u8(9).text(name).u8(10).i32(1); };
  // The expected block, height and biome count only when columns is not zero; the defaults serve
  // the cases that yield nothing.
  struct Case {
    const char* name;
    Bytes bytes;
    bool decodes;
    std::size_t columns;
    std::string block = "";
    std::int32_t y = 0;
    std::string biome = "minecraft:plains";
  };
  std::vector<Case> cases;
  // Y is written as 1 and then as 5; the top of section 5 is 5 * 16 + 15 = 95.
  cases.push_back({"the later of two Y wins",
                   states(sections(Bytes::root()).u8(1).text("Y").u8(1).u8(1).text("Y").u8(5), "minecraft:stone")
                       .u8(0).u8(0),
                   true, 256, "minecraft:stone", 95});
  // The lower-case name is taken even though it holds an int, so the valid list under the
  // capitalised name is not used as a fallback.
  cases.push_back({"sections not a list hides Sections",
                   states(sections(Bytes::root().u8(3).text("sections").i32(0), "Sections").u8(1).text("Y").u8(4),
                          "minecraft:stone").u8(0).u8(0),
                   true, 0});
  cases.push_back({"Level not a compound leaves the root",
                   states(sections(Bytes::root().u8(3).text("Level").i32(1)).u8(1).text("Y").u8(4), "minecraft:dirt")
                       .u8(0).u8(0),
                   true, 256, "minecraft:dirt", 79});
  cases.push_back({"a long Y drops the section",
                   states(sections(Bytes::root()).u8(4).text("Y").be(4, 8), "minecraft:stone").u8(0).u8(0), true, 0});
  cases.push_back({"block states in a list drop the section",
                   sections(Bytes::root()).u8(1).text("Y").u8(4).u8(9).text("block_states").u8(1).i32(0).u8(0).u8(0),
                   true, 0});
  // With two palette entries the indices are needed, and an int array does not supply them; the
  // first entry is not assumed in their place.
  cases.push_back({"packed data as ints reads nothing",
                   sections(Bytes::root()).u8(1).text("Y").u8(4).u8(10).text("block_states")
                       .u8(9).text("palette").u8(8).i32(2).text("minecraft:stone").text("minecraft:dirt")
                       .u8(11).text("data").i32(1).i32(0).u8(0).u8(0).u8(0),
                   true, 0});
  cases.push_back({"biome names that are not texts",
                   states(sections(Bytes::root()).u8(1).text("Y").u8(0).u8(10).text("biomes").u8(9).text("palette")
                              .u8(3).i32(1).i32(7).u8(0),
                          "minecraft:sand").u8(0).u8(0),
                   true, 256, "minecraft:sand", 15});
  cases.push_back({"the first non-empty biome name",
                   states(sections(Bytes::root()).u8(1).text("Y").u8(0).u8(10).text("biomes").u8(9).text("palette")
                              .u8(8).i32(2).text("").text("minecraft:swamp").u8(0),
                          "minecraft:sand").u8(0).u8(0),
                   true, 256, "minecraft:sand", 15, "minecraft:swamp"});
  // The section before the unknown tag is complete, yet the whole chunk fails and none of its
  // columns may reach the map.
  cases.push_back({"an unknown tag after the sections",
                   states(sections(Bytes::root()).u8(1).text("Y").u8(4), "minecraft:stone").u8(0).u8(13).text("x"),
                   false, 0});
  // 0xFF can never occur in UTF-8, so this text fails the chunk although the surface does not
  // depend on it.
  cases.push_back({"bad UTF-8 in a member the scan skips",
                   states(sections(Bytes::root().u8(8).text("Status").text("a\xFF")).u8(1).text("Y").u8(4),
                          "minecraft:stone").u8(0).u8(0),
                   false, 0});
  // The list announces three compounds and the input ends right there.
  cases.push_back({"cut inside the block states",
                   sections(Bytes::root()).u8(1).text("Y").u8(4).u8(10).text("block_states").u8(9).text("palette")
                       .u8(10).i32(3),
                   false, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceMap map;
    const auto parsed = parse_chunk_surface(c.bytes.b, 0, 0, map);
    ASSERT_EQ(parsed.has_value(), c.decodes);
    EXPECT_EQ(map.chunks_parsed, c.decodes ? 1U : 0U);
    ASSERT_EQ(map.columns.size(), c.columns);
    if (c.columns == 0) continue;
    // Single-entry palettes make all columns alike, so checking one is enough.
    const auto& column = map.columns.at({3, 4});
    EXPECT_EQ(column.block_name, c.block);
    EXPECT_EQ(column.y, c.y);
    EXPECT_EQ(column.biome, c.biome);
  }
}

// Both heights are above zero, so a minimum that simply started at 0 would be caught, and the
// second column must lower the minimum without touching the maximum.
TEST(ChunkSurfaceTest, InsertTracksElevation) {
  SurfaceMap map;
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 0, 0, 70});
  insert_surface_column(map, {"minecraft:stone", "minecraft:plains", 1, 0, 12});
  EXPECT_EQ(map.min_elevation, 12);
  EXPECT_EQ(map.max_elevation, 70);
}

// The expected text of one real region file, in the format the independent
// reader writes (without its DataVersion line, which this reader does not report).
std::vector<std::string> surface_lines(const fs::path& region) {
  int rx = 0;
  int rz = 0;
  EXPECT_EQ(std::sscanf(region.filename().c_str(), "r.%d.%d.mca", &rx, &rz), 2);
  SurfaceMap all;
  struct Chunk {
    std::int32_t cx, cz;
    SurfaceMap map;
  };
  std::vector<Chunk> chunks;
  for (int lz = 0; lz < 32; ++lz) {
    for (int lx = 0; lx < 32; ++lx) {
      // Holds for negative regions too: region -1 covers chunks -32 to -1.
      const std::int32_t cx = 32 * rx + lx;
      const std::int32_t cz = 32 * rz + lz;
      auto bytes = read_region_chunk(region, cx, cz);
      EXPECT_TRUE(bytes.has_value()) << cx << "," << cz << ": " << (bytes ? "" : bytes.error().describe());
      // Two different outcomes are skipped here: a read error, already reported above, and a chunk
      // the region does not hold, which is no failure.
      if (!bytes || !*bytes) continue;
      SurfaceMap one;
      auto parsed = parse_chunk_surface(**bytes, cx, cz, one);
      EXPECT_TRUE(parsed.has_value()) << cx << "," << cz << ": " << (parsed ? "" : parsed.error().describe());
      all.chunks_parsed += one.chunks_parsed;
      // Columns are copied into the totals before the chunk's own map is moved away below; the
      // other way round would lose them.
      for (const auto& [key, col] : one.columns) insert_surface_column(all, col);
      if (!one.columns.empty()) chunks.push_back({cx, cz, std::move(one)});
    }
  }
  // The set removes duplicates and sorts, so a name's position in it is the number that the cells
  // refer to.
  std::set<std::string> names;
  for (const auto& [key, col] : all.columns) names.insert(col.block_name);
  const std::vector<std::string> ordered(names.begin(), names.end());
  std::vector<std::string> lines = {"region " + region.filename().string(),
                                    "chunks_parsed " + std::to_string(all.chunks_parsed),
                                    "columns " + std::to_string(all.columns.size()),
                                    all.columns.empty() ? "elevation none"
                                                        : "elevation " + std::to_string(all.min_elevation) + " " +
                                                              std::to_string(all.max_elevation),
                                    "names " + std::to_string(ordered.size())};
  for (std::size_t i = 0; i < ordered.size(); ++i) lines.push_back("name " + std::to_string(i) + " " + ordered[i]);
  for (const auto& c : chunks) {  // already in (z, x) order
    std::vector<std::string> cells;
    for (int z = 0; z < 16; ++z) {
      for (int x = 0; x < 16; ++x) {
        const auto it = c.map.columns.find({16 * c.cx + x, 16 * c.cz + z});
        if (it == c.map.columns.end()) {
          cells.emplace_back("-");
          continue;
        }
        // A binary search works because the names are sorted, and it always hits since each
        // column's name went into the set.
        const auto index = std::ranges::lower_bound(ordered, it->second.block_name) - ordered.begin();
        cells.push_back(std::to_string(index) + "@" + std::to_string(it->second.y));
      }
    }
    // One biome stands for the chunk. Reading the first column is valid because chunks without
    // columns were never stored.
    std::string line = "chunk " + std::to_string(c.cx) + " " + std::to_string(c.cz) + " " +
                       c.map.columns.begin()->second.biome + " " + std::to_string(c.map.columns.size());
    // Equal neighbours collapse into one item with a count, so two gaps and a block become "-*2
    // 3@64". Runs may cross from one row of z into the next.
    for (std::size_t i = 0; i < cells.size();) {
      std::size_t run = 1;
      while (i + run < cells.size() && cells[i + run] == cells[i]) ++run;
      line += " " + cells[i] + (run > 1 ? "*" + std::to_string(run) : "");
      i += run;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(ChunkSurfaceTest, RealRegionFilesMatchTheIndependentReader) {
  for (const auto& c : testing::kRealRegions) {
    SCOPED_TRACE(c.version);
    const auto regions = testing::real_region_files(c.version);
    ASSERT_EQ(regions.size(), 1U) << "run scripts/setup-deps";
    std::vector<std::string> expected;
    std::ifstream in(testing::expected_surface_file(c.version));
    for (std::string line; std::getline(in, line);) {
      // Dropped because surface_lines has no such line to set against it.
      if (!line.starts_with("data_versions ")) expected.push_back(line);
    }
    const auto actual = surface_lines(regions.front());
    // Not fatal, so that the loop below still shows the first line that differs.
    EXPECT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
      ASSERT_EQ(actual[i], expected[i]) << "line " << i;
    }
    // Five header lines are always there; a region with columns adds at least one name and one
    // chunk line, which makes seven.
    EXPECT_EQ(expected.size() > 6, c.has_columns);
  }
}

}  // namespace
}  // namespace dravik::core::world
