#pragma once

#include <lzma.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "core/archive/codec_stream_decoder.hpp"

namespace dravik::core::archive {

// Caps what one liblzma decoder may allocate (dictionary and all); xz -9 and
// 7-Zip's strongest presets stay well under it.
inline constexpr std::uint64_t kLiblzmaMemoryLimit = 256ull * 1024 * 1024;

// An lzma_stream set up by one of liblzma's decoder constructors, stepped the
// way CodecEngine wants. format_name prefixes its errors ("invalid xz stream: ...").
class LiblzmaStream {
 public:
  explicit LiblzmaStream(std::string format_name) : format_name_(std::move(format_name)) {}
  LiblzmaStream(const LiblzmaStream&) = delete;
  LiblzmaStream& operator=(const LiblzmaStream&) = delete;
  ~LiblzmaStream() { lzma_end(&stream_); }

  lzma_stream* get() { return &stream_; }
  std::expected<CodecEngine::Step, std::string> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // An error sentence for a status other than LZMA_OK, LZMA_STREAM_END or LZMA_BUF_ERROR.
  std::string describe(lzma_ret status) const;

 private:
  std::string format_name_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace dravik::core::archive
