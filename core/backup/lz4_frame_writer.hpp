#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "core/archive/archive_error.hpp"

namespace dravik::core::backup {

using archive::IoError;

// The frame every backup archive is: independent 64 KiB blocks, no checksums,
// no content size.
inline constexpr std::size_t kLz4BlockBytes = 64 * 1024;

struct Lz4WriterOptions {
  // Threads compressing blocks beside the caller's; 0 compresses on the caller's thread.
  std::size_t workers = 0;
  // Blocks filled but not yet written; bounds the memory to about twice this many blocks.
  std::size_t blocks_in_flight = 16;
};

// The worker count the archiver uses: one per core beyond the reading thread, at most 4.
std::size_t default_lz4_workers();

// Writes one LZ4 frame to a file descriptor it does not own. Blocks are
// independent, so each is compressed on its own (on worker threads when
// asked) and written in order; the bytes equal those of a one-shot
// LZ4F_compressFrame of the same content.
class Lz4FrameWriter {
 public:
  // Writes the frame header; `label` names the file in error messages.
  static std::expected<std::unique_ptr<Lz4FrameWriter>, IoError> start(int fd, std::string label,
                                                                       Lz4WriterOptions options = {});
  ~Lz4FrameWriter();
  Lz4FrameWriter(const Lz4FrameWriter&) = delete;
  Lz4FrameWriter& operator=(const Lz4FrameWriter&) = delete;

  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes);
  // Free room in the block being filled (never empty), to read straight into;
  // `commit` then takes the first `n` bytes of it.
  std::span<std::uint8_t> reserve();
  std::expected<void, IoError> commit(std::size_t n);
  // Compresses and writes what is left, then the end mark.
  std::expected<void, IoError> finish();

  std::uint64_t bytes_in() const { return bytes_in_; }

  struct Impl;

 private:
  explicit Lz4FrameWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint64_t bytes_in_ = 0;
};

}  // namespace dravik::core::backup
