#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/world/nbt_value.hpp"

namespace dravik::core::world {

// A level.dat is a few KiB; more than this inflated is refused as hostile,
// the same ceiling as an inflated region chunk.
inline constexpr std::size_t kLevelDatMaxInflated = 64U * 1024 * 1024;

// The level.dat fields the import analysis and the world preview show.
struct LevelDatSummary {
  std::optional<std::int64_t> seed;
  std::optional<std::string> minecraft_version;
  std::optional<std::string> level_name;
  std::optional<std::uint32_t> data_version;
  std::optional<std::uint8_t> difficulty;
  bool hardcore = false;
  bool allow_commands = false;

  friend bool operator==(const LevelDatSummary&, const LevelDatSummary&) = default;
};

// Reads a gzip-compressed level.dat: Io when it cannot be opened, Decompress when it
// is not whole gzip, TooLarge past kLevelDatMaxInflated, else the NBT reader's failures.
std::expected<LevelDatSummary, NbtError> read_level_dat_summary(const std::filesystem::path& path);
// The same for a file image already in memory.
std::expected<LevelDatSummary, NbtError> level_dat_summary_from_gzip(std::span<const std::uint8_t> packed);
// The decoded root of the gzip-compressed NBT file open at `fd`, read from its
// current position under the same ceiling; Io when `fd` is not a regular file.
std::expected<NbtCompound, NbtError> read_level_dat_root(int fd);
// The summary of a decoded root; missing or ill-typed fields stay absent.
LevelDatSummary level_dat_summary_of(NbtCompound root);

}  // namespace dravik::core::world
