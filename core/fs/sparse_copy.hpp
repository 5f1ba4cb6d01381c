#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

namespace dravik::core::fs {

// Writing and copying files whose holes stay holes. A game server can plant
// a file of a terabyte that takes no disk at all (a sparse file); written
// out byte by byte, its copy or its restore from a backup would fill the disk.

// The unit in which runs of zeros are left unwritten: the block of the file
// systems the panel runs on.
inline constexpr std::size_t kHoleBlock = 4096;

// Fills a fresh, empty file front to back. Every block of zeros (kHoleBlock
// bytes at a multiple of kHoleBlock) is left unwritten, a hole that reads as
// zeros and takes no disk; `finish` gives the file its whole length, so one
// that ends in zeros is as long as what was written.
class SparseWriter {
 public:
  explicit SparseWriter(int fd);

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes);
  // `count` zeros, known to be zeros: nothing is read or compared.
  std::expected<void, std::error_code> write_zeros(std::uint64_t count);
  // Writes what is pending and sets the file's size; call once, at the end.
  std::expected<void, std::error_code> finish();

  // Bytes given so far, zeros included.
  std::uint64_t size() const { return offset_ + pending_; }

 private:
  // Writes whole blocks (the last one short only at the end) at offset_,
  // leaving out those that are all zeros.
  std::expected<void, std::error_code> place(std::span<const std::uint8_t> blocks);

  int fd_;
  // Everything before it is written or left a hole; a multiple of kHoleBlock until `finish`.
  std::uint64_t offset_ = 0;
  std::uint64_t written_end_ = 0;  // where the last write ended
  // The first `pending_` bytes of the block at offset_, kept until it is whole.
  std::vector<std::uint8_t> block_;
  std::size_t pending_ = 0;
};

// Copies the first `size` bytes of the regular file open as `from` into the
// fresh, empty file `to`, reading only where the file holds data (the
// system's SEEK_DATA and SEEK_HOLE; where those are missing, the whole file
// is read) and leaving every hole and block of zeros a hole. Neither
// descriptor's offset is used. Returns the size of the copy: `size`, or less
// when the file was shortened meanwhile.
std::expected<std::uint64_t, std::error_code> copy_keeping_holes(int from, int to, std::uint64_t size);

}  // namespace dravik::core::fs
