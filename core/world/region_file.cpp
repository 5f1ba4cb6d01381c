/*
 * Fetches the NBT bytes of one chunk from a region file. The path overload opens the file and
 * passes its descriptor to the other, which reads the chunk's table entry, then the record header
 * it points to, then the payload, and inflates that if needed. An empty optional means the chunk
 * is not stored; a damaged record is an error.
 */
#include "core/world/region_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <string>

#include "core/world/capped_inflate.hpp"

namespace dravik::core::world {
namespace {

constexpr std::uint8_t kCompressionGzip = 1;
constexpr std::uint8_t kCompressionZlib = 2;
constexpr std::uint8_t kCompressionNone = 3;

// Owns the descriptor for one call and closes it on each way out. A failed open leaves it
// negative, which callers must test.
class ReadOnlyFile {
 public:
  // Non-blocking: a FIFO put where a region file belongs must not hang the reader.
  explicit ReadOnlyFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {}
  // A copy would close the same descriptor twice.
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Must be called right after the failed call, before another one can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Reads exactly out.size() bytes at offset; a file that ends earlier is an error.
std::expected<void, NbtError> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return less than asked, so the loop goes on from `done`. It leaves the
    // descriptor's own position alone.
    const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NbtError::io_error(last_error()));
    }
    // Zero bytes means the end of the file was reached with part of `out` unfilled.
    if (got == 0) return std::unexpected(NbtError::invalid(std::string(kRegionChunkPastEnd)));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Each byte is widened before shifting, so a top byte of 0x80 or more does not reach the sign bit
// of an int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, NbtError> read_region_chunk(
    const std::filesystem::path& region, std::int32_t chunk_x, std::int32_t chunk_z) {
  const ReadOnlyFile file(region);
  if (file.fd() < 0) return std::unexpected(NbtError::io_error(last_error()));
  return read_region_chunk(file.fd(), chunk_x, chunk_z);
}

// Borrows the descriptor and leaves it open for the caller.
std::expected<std::optional<std::vector<std::uint8_t>>, NbtError> read_region_chunk(int region_fd,
                                                                                     std::int32_t chunk_x,
                                                                                     std::int32_t chunk_z) {
  struct stat info {};
  if (::fstat(region_fd, &info) != 0) return std::unexpected(NbtError::io_error(last_error()));
  // A FIFO or device opened without blocking is turned away here; the size used below is that of a
  // regular file.
  if (!S_ISREG(info.st_mode)) return std::unexpected(NbtError::io_error(std::make_error_code(std::errc::invalid_argument)));
  const auto file_size = static_cast<std::uint64_t>(info.st_size);

  // The low five bits give the place within a 32 by 32 region, for negative chunks too. Chunk (-1,
  // 2) gives 31 + 32 * 2 = 95, so its entry starts at byte 380.
  const auto index = static_cast<std::uint64_t>((static_cast<std::uint32_t>(chunk_x) & 31U) +
                                                32U * (static_cast<std::uint32_t>(chunk_z) & 31U));
  std::array<std::uint8_t, 4> entry{};
  if (auto read = read_at(region_fd, 4 * index, entry); !read) return std::unexpected(read.error());
  // Three bytes of big-endian sector offset, then one byte of sector count. A zero in either means
  // no chunk is stored.
  const std::uint64_t sector_offset = (std::uint64_t{entry[0]} << 16) | (std::uint64_t{entry[1]} << 8) | entry[2];
  const std::uint64_t sector_count = entry[3];
  if (sector_count == 0 || sector_offset == 0) return std::nullopt;

  const std::uint64_t start = sector_offset * kRegionSectorBytes;
  // A 4-byte big-endian length and the compression byte.
  std::array<std::uint8_t, 5> header{};
  if (start + header.size() > file_size) return std::unexpected(NbtError::invalid(std::string(kRegionChunkPastEnd)));
  if (auto read = read_at(region_fd, start, header); !read) return std::unexpected(read.error());
  const std::uint64_t length = be32(header.data());
  // The length includes the compression byte, so 0 is taken as no chunk, which also keeps length -
  // 1 below from wrapping round.
  if (length == 0) return std::nullopt;
  // The length is checked before anything is sized from it: a record never
  // leaves its sectors, and never the file.
  if (4 + length > sector_count * kRegionSectorBytes) {
    return std::unexpected(NbtError::invalid(std::string(kRegionChunkBeyondSectors)));
  }
  if (start + 4 + length > file_size) return std::unexpected(NbtError::invalid(std::string(kRegionChunkPastEnd)));

  // One byte less than the length, as the compression byte has already been read. A length of 1
  // gives an empty payload.
  std::vector<std::uint8_t> payload(length - 1);
  if (auto read = read_at(region_fd, start + header.size(), payload); !read) return std::unexpected(read.error());
  const std::uint8_t compression = header[4];
  if (compression == kCompressionNone) return std::optional<std::vector<std::uint8_t>>(std::move(payload));
  // LZ4, external (.mcc) or garbage bytes would only fail later as bad NBT; say what they are instead.
  if (compression != kCompressionGzip && compression != kCompressionZlib) {
    return std::unexpected(NbtError::invalid(std::string(kRegionUnknownCompression) + " " + std::to_string(compression)));
  }
  const int window_bits = compression == kCompressionGzip ? kInflateGzipWindowBits : kInflateZlibWindowBits;
  // The checks above bound the packed size alone; the cap bounds what it may expand to.
  auto inflated = inflate_capped(payload, window_bits, kRegionMaxChunkBytes);
  if (!inflated) return std::unexpected(inflated.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*inflated));
}

}  // namespace dravik::core::world
