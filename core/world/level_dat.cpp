#include "core/world/level_dat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/fs/confined_path.hpp"
#include "core/model/version_text.hpp"
#include "core/world/data_versions.hpp"
#include "core/world/nbt_accessors.hpp"
#include "core/world/nbt_reader.hpp"

namespace dravik::core::world {
namespace {

// zlib's window bits plus 16 accepts only a gzip wrapper.
constexpr int kGunzipWindowBits = 15 + 16;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kFirstOutput = 64 * 1024;

// A read of the next compressed bytes: an empty span at the end, or the failure's text.
using Chunk = std::expected<std::span<const std::uint8_t>, std::string>;

// Inflates one gzip member pulled from `next`, refusing more than kLevelDatMaxInflated bytes
// out; the buffer grows with what actually inflates, so a bomb stops at the cap.
template <typename Next>
std::expected<std::vector<std::uint8_t>, NbtError> gunzip_capped(Next next) {
  z_stream stream{};
  if (inflateInit2(&stream, kGunzipWindowBits) != Z_OK) return std::unexpected(NbtError::decompress("out of memory"));
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  std::vector<std::uint8_t> out(kFirstOutput);
  std::size_t produced = 0;
  bool input_done = false;
  for (;;) {
    if (stream.avail_in == 0 && !input_done) {
      auto chunk = next();
      if (!chunk) return std::unexpected(NbtError::decompress(std::move(chunk.error())));
      if (chunk->empty()) {
        input_done = true;
      } else {
        stream.next_in = const_cast<std::uint8_t*>(chunk->data());
        stream.avail_in = static_cast<uInt>(chunk->size());
      }
    }
    if (produced == out.size()) {
      // One byte past the cap is room enough to tell an oversized stream.
      if (out.size() > kLevelDatMaxInflated) {
        return std::unexpected(NbtError::too_large(static_cast<std::int64_t>(kLevelDatMaxInflated)));
      }
      out.resize(std::min(out.size() * 2, kLevelDatMaxInflated + 1));
    }
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    const int status = inflate(&stream, input_done ? Z_FINISH : Z_NO_FLUSH);
    produced = out.size() - stream.avail_out;
    if (produced > kLevelDatMaxInflated) {
      return std::unexpected(NbtError::too_large(static_cast<std::int64_t>(kLevelDatMaxInflated)));
    }
    if (status == Z_STREAM_END) break;
    if (status == Z_BUF_ERROR && input_done && stream.avail_out != 0) {
      return std::unexpected(NbtError::decompress("unexpected end of file"));
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      return std::unexpected(NbtError::decompress(stream.msg != nullptr ? stream.msg : "invalid gzip data"));
    }
  }
  out.resize(produced);
  return out;
}

std::expected<LevelDatSummary, NbtError> summary_of_bytes(const std::vector<std::uint8_t>& plain) {
  auto root = nbt_read_root(plain);
  if (!root) return std::unexpected(std::move(root.error()));
  return level_dat_summary_of(std::move(*root));
}

}  // namespace

LevelDatSummary level_dat_summary_of(NbtCompound root) {
  const NbtValue whole{std::move(root)};
  const NbtValue* data = nbt_entry(whole, "Data");
  if (data == nullptr) data = nbt_entry(whole, "data");
  if (data == nullptr) data = &whole;

  LevelDatSummary summary;
  if (const auto version = nbt_get_int(*data, "DataVersion"); version && *version >= 0) {
    summary.data_version = static_cast<std::uint32_t>(*version);
  }
  summary.level_name = nbt_get_string(*data, "LevelName");
  summary.seed = nbt_get_long(*data, "RandomSeed");
  if (!summary.seed) {
    if (const auto* settings = nbt_entry(*data, "WorldGenSettings")) summary.seed = nbt_get_long(*settings, "seed");
  }
  // The name ends up in file names and URLs, so one that is not plain version text is ignored.
  if (const auto* version = nbt_entry(*data, "Version")) {
    auto name = nbt_get_string(*version, "Name");
    if (name && model::is_version_text(*name)) summary.minecraft_version = std::move(*name);
  }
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
  auto plain = gunzip_capped([&]() -> Chunk {
    // zlib counts input in 32 bits, so a larger image goes in slices.
    const auto slice = packed.first(std::min<std::size_t>(packed.size(), kReadChunk));
    packed = packed.subspan(slice.size());
    return slice;
  });
  if (!plain) return std::unexpected(std::move(plain.error()));
  return summary_of_bytes(*plain);
}

std::expected<LevelDatSummary, NbtError> read_level_dat_summary(const std::filesystem::path& path) {
  // Non-blocking, and only a regular file: a FIFO in its place must not hang the reader.
  fs::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(NbtError::io_error(std::error_code(errno, std::system_category())));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(NbtError::io_error(std::error_code(errno, std::system_category())));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(NbtError::io_error(std::make_error_code(std::errc::invalid_argument)));
  std::vector<std::uint8_t> buffer(kReadChunk);
  auto plain = gunzip_capped([&]() -> Chunk {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n >= 0) return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
      if (errno != EINTR) return std::unexpected(std::system_category().message(errno));
    }
  });
  fd = fs::OwnedFd();
  if (!plain) return std::unexpected(std::move(plain.error()));
  return summary_of_bytes(*plain);
}

}  // namespace dravik::core::world
