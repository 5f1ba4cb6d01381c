#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/world/nbt_value.hpp"

namespace dravik::core::world {

// A chunk that inflates beyond this is refused: real chunks stay far below it,
// and a small compressed record must not make the reader allocate without bound.
inline constexpr std::size_t kRegionMaxChunkBytes = 64U * 1024 * 1024;
inline constexpr std::uint64_t kRegionSectorBytes = 4096;

inline constexpr std::string_view kRegionChunkPastEnd = "Chunk record lies past the end of the region file";
inline constexpr std::string_view kRegionChunkBeyondSectors = "Chunk length exceeds its sectors";
inline constexpr std::string_view kRegionUnknownCompression = "Unsupported chunk compression";

// The decompressed NBT bytes of chunk (chunk_x, chunk_z) of an Anvil region
// file (only the low 5 bits of each coordinate count), or nothing when the
// chunk is absent. The file is opened anew and closed on every call.
std::expected<std::optional<std::vector<std::uint8_t>>, NbtError> read_region_chunk(
    const std::filesystem::path& region, std::int32_t chunk_x, std::int32_t chunk_z);

// The same from a region file the caller has open (and keeps open), so that a
// whole region is read through one descriptor. Anything but a regular file is
// an error.
std::expected<std::optional<std::vector<std::uint8_t>>, NbtError> read_region_chunk(int region_fd,
                                                                                     std::int32_t chunk_x,
                                                                                     std::int32_t chunk_z);

}  // namespace dravik::core::world
