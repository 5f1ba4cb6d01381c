#pragma once

// Region files built by hand for the readers' tests: location entries, raw
// chunk records and small chunks of one block.

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/world/nbt_writer.hpp"
#include "core/world/region_file.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::world::testing {

using ByteVec = std::vector<std::uint8_t>;

// A region image built by hand: location entries and raw chunk records.
struct RegionImage {
  ByteVec bytes = ByteVec(2 * kRegionSectorBytes, 0);

  RegionImage& entry(int index, std::uint32_t sector_offset, std::uint8_t sector_count) {
    auto* p = &bytes[static_cast<std::size_t>(4 * index)];
    p[0] = static_cast<std::uint8_t>(sector_offset >> 16);
    p[1] = static_cast<std::uint8_t>(sector_offset >> 8);
    p[2] = static_cast<std::uint8_t>(sector_offset);
    p[3] = sector_count;
    return *this;
  }
  // A record at `sector` with the stated length, compression byte and payload,
  // padded to whole sectors unless `pad` is false.
  RegionImage& record(std::uint32_t sector, std::uint32_t length, std::uint8_t compression, const ByteVec& payload,
                      bool pad = true) {
    const std::size_t start = sector * kRegionSectorBytes;
    if (bytes.size() < start) bytes.resize(start, 0);
    bytes.resize(start);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    bytes.push_back(compression);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (pad) bytes.resize((bytes.size() + kRegionSectorBytes - 1) / kRegionSectorBytes * kRegionSectorBytes, 0);
    return *this;
  }
  // A well-formed zlib record for chunk `index` (z * 32 + x), appended after what is there.
  RegionImage& chunk(int index, const ByteVec& zlib_payload) {
    const auto sector = static_cast<std::uint32_t>(bytes.size() / kRegionSectorBytes);
    const std::size_t record_bytes = zlib_payload.size() + 5;
    entry(index, sector, static_cast<std::uint8_t>((record_bytes + kRegionSectorBytes - 1) / kRegionSectorBytes));
    return record(sector, static_cast<std::uint32_t>(zlib_payload.size() + 1), 2, zlib_payload);
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
  std::filesystem::path write(const tests::TempDir& dir, std::string_view name = "r.0.0.mca") const {
    return dir.write(name, view());
  }
};

inline ByteVec zlib_of(const ByteVec& plain) {
  uLongf size = compressBound(plain.size());
  ByteVec out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), plain.size(), Z_BEST_COMPRESSION), Z_OK);
  out.resize(size);
  return out;
}

inline std::uint8_t sectors_for(std::size_t record_bytes) {
  return static_cast<std::uint8_t>((record_bytes + kRegionSectorBytes - 1) / kRegionSectorBytes);
}

inline ByteVec nbt_root_bytes(const NbtCompound& root) {
  ByteVec out = {nbt_tag::kCompound, 0, 0};
  EXPECT_TRUE(nbt_write_compound(root, out).has_value());
  return out;
}

// A chunk (1.18 layout) whose one section `section_y` is all `block`, so
// every column's top is that block at 16 * section_y + 15.
inline ByteVec one_block_chunk(std::string block, std::int8_t section_y, std::string biome = "minecraft:plains") {
  NbtCompound states{{"palette", NbtValue{NbtList{NbtValue{NbtCompound{{"Name", NbtValue{std::move(block)}}}}}}}};
  NbtCompound biomes{{"palette", NbtValue{NbtList{NbtValue{std::move(biome)}}}}};
  NbtCompound section{{"Y", NbtValue{section_y}},
                      {"block_states", NbtValue{std::move(states)}},
                      {"biomes", NbtValue{std::move(biomes)}}};
  NbtCompound root{{"DataVersion", NbtValue{std::int32_t{3465}}},
                   {"sections", NbtValue{NbtList{NbtValue{std::move(section)}}}}};
  return zlib_of(nbt_root_bytes(root));
}

}  // namespace dravik::core::world::testing
