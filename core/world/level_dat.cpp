/*
 * Turns a gzip-compressed level.dat into a LevelDatSummary, from a path, an open descriptor or
 * bytes in memory. Each route inflates under kLevelDatMaxInflated, decodes the root compound and
 * hands it to level_dat_summary_of, which picks the fields. Inflating and decoding can fail with
 * an NbtError; picking fields cannot, it leaves absent what it does not find.
 */
#include "core/world/level_dat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/fs/confined_path.hpp"
#include "core/model/version_text.hpp"
#include "core/world/capped_inflate.hpp"
#include "core/world/data_versions.hpp"
#include "core/world/nbt_accessors.hpp"
#include "core/world/nbt_reader.hpp"

namespace dravik::core::world {
namespace {

std::expected<LevelDatSummary, NbtError> summary_of_bytes(const std::vector<std::uint8_t>& plain) {
  auto root = nbt_read_root(plain);
  if (!root) return std::unexpected(std::move(root.error()));
  return level_dat_summary_of(std::move(*root));
}

}  // namespace

LevelDatSummary level_dat_summary_of(NbtCompound root) {
  const NbtValue whole{std::move(root)};
  // The fields are looked up under "Data", then "data", then in the root itself. The pointer leads
  // into `whole`, which must stay alive and unchanged until the summary is filled.
  const NbtValue* data = nbt_entry(whole, "Data");
  if (data == nullptr) data = nbt_entry(whole, "data");
  if (data == nullptr) data = &whole;

  LevelDatSummary summary;
  // A negative version is dropped, since the cast to unsigned would turn -1 into 4294967295 and
  // make the world look newer than every known release.
  if (const auto version = nbt_get_int(*data, "DataVersion"); version && *version >= 0) {
    summary.data_version = static_cast<std::uint32_t>(*version);
  }
  summary.level_name = nbt_get_string(*data, "LevelName");
  summary.seed = nbt_get_long(*data, "RandomSeed");
  // The seed inside WorldGenSettings is a fallback only; a readable RandomSeed wins.
  if (!summary.seed) {
    if (const auto* settings = nbt_entry(*data, "WorldGenSettings")) summary.seed = nbt_get_long(*settings, "seed");
  }
  // The name ends up in file names and URLs, so one that is not plain version text is ignored.
  if (const auto* version = nbt_entry(*data, "Version")) {
    auto name = nbt_get_string(*version, "Name");
    if (name && model::is_version_text(*name)) summary.minecraft_version = std::move(*name);
  }
  // This needs data_version set above. The name is that of the nearest row at or below, so 3000
  // gives "1.18.2"; below 1343 it stays absent.
  if (!summary.minecraft_version && summary.data_version) {
    if (const auto name = version_name_for_data_version(*summary.data_version)) {
      summary.minecraft_version = std::string(*name);
    }
  }
  if (const auto difficulty = nbt_get_int(*data, "Difficulty")) {
    summary.difficulty = static_cast<std::uint8_t>(static_cast<std::uint32_t>(*difficulty) & 0xFFU);
  }
  summary.hardcore = nbt_get_bool(*data, "hardcore").value_or(false);
  summary.allow_commands = nbt_get_bool(*data, "allowCommands").value_or(false);
  return summary;
}

std::expected<LevelDatSummary, NbtError> level_dat_summary_from_gzip(std::span<const std::uint8_t> packed) {
  auto plain = inflate_capped(packed, kInflateGzipWindowBits, kLevelDatMaxInflated);
  if (!plain) return std::unexpected(std::move(plain.error()));
  return summary_of_bytes(*plain);
}

std::expected<NbtCompound, NbtError> read_level_dat_root(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(NbtError::io_error(std::error_code(errno, std::system_category())));
  }
  // The check is made on the open descriptor, not on a path, so it holds for the very file that is
  // read next.
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(NbtError::io_error(std::make_error_code(std::errc::invalid_argument)));
  }
  auto plain = inflate_capped_fd(fd, kInflateGzipWindowBits, kLevelDatMaxInflated);
  if (!plain) return std::unexpected(std::move(plain.error()));
  return nbt_read_root(*plain);
}

std::expected<LevelDatSummary, NbtError> read_level_dat_summary(const std::filesystem::path& path) {
  // Non-blocking, and only a regular file: a FIFO in its place must not hang the reader.
  fs::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(NbtError::io_error(std::error_code(errno, std::system_category())));
  auto root = read_level_dat_root(fd.get());
  if (!root) return std::unexpected(std::move(root.error()));
  return level_dat_summary_of(std::move(*root));
}

}  // namespace dravik::core::world
