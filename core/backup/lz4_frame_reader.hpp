#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "core/archive/archive_error.hpp"

namespace dravik::core::backup {

using archive::IoError;

inline constexpr std::string_view kNotLz4Frame = "The backup archive is not an LZ4 frame";
inline constexpr std::string_view kLz4FrameCut = "The backup archive ends in the middle of its LZ4 frame";
inline constexpr std::string_view kLz4FrameDamaged = "The backup archive's LZ4 frame is damaged: {}";

// Decodes one LZ4 frame read from a file descriptor it does not own: any
// block size, with or without block and content checksums (checked when
// present). What follows the frame is never read.
class Lz4FrameReader {
 public:
  explicit Lz4FrameReader(int fd);
  ~Lz4FrameReader();
  Lz4FrameReader(const Lz4FrameReader&) = delete;
  Lz4FrameReader& operator=(const Lz4FrameReader&) = delete;

  // Up to out.size() decoded bytes; 0 once the frame has ended.
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out);

 private:
  struct Context;
  int fd_;
  std::unique_ptr<Context> ctx_;
  std::vector<std::uint8_t> in_;
  std::size_t in_at_ = 0;
  std::size_t in_end_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace dravik::core::backup
