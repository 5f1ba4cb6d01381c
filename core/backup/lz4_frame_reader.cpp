/*
 * Turns the LZ4 frame behind a descriptor into plain bytes, a piece per call to read. Compressed
 * input is fetched into in_, where in_at_ and in_end_ mark what the decoder has not taken yet, so
 * input left by one call serves the next. Context holds the decoder's own state between calls.
 */
#include "core/backup/lz4_frame_reader.hpp"

#include <lz4frame.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace dravik::core::backup {

namespace {

constexpr std::size_t kInputBytes = 64 * 1024;
constexpr std::string_view kUnknownFrameType = "ERROR_frameType_unknown";
constexpr std::string_view kReadFailed = "Cannot read the backup archive: {}";

IoError damaged(std::string_view form, std::string_view detail = {}) {
  return IoError{fmt::format(fmt::runtime(form), detail), std::make_error_code(std::errc::illegal_byte_sequence)};
}

}  // namespace

struct Lz4FrameReader::Context {
  LZ4F_dctx* dctx = nullptr;
  Context() { LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION); }
  ~Context() { LZ4F_freeDecompressionContext(dctx); }
};

Lz4FrameReader::Lz4FrameReader(int fd) : fd_(fd), ctx_(std::make_unique<Context>()), in_(kInputBytes) {}
Lz4FrameReader::~Lz4FrameReader() = default;

std::expected<std::size_t, IoError> Lz4FrameReader::read(std::span<std::uint8_t> out) {
  if (ctx_->dctx == nullptr) return std::unexpected(damaged(kLz4FrameDamaged, "out of memory"));
  while (!ended_ && !out.empty()) {
    if (in_at_ == in_end_) {
      // Refilled only once the decoder has used up the buffer, since a read overwrites it from the
      // start.
      const ssize_t n = ::read(fd_, in_.data(), in_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(IoError{fmt::format(kReadFailed, std::strerror(errno)),
                                       std::error_code(errno, std::generic_category())});
      // The end of the file is an error here, as the loop runs only while the frame is open; an
      // empty file counts as no frame.
      if (n == 0) return std::unexpected(damaged(started_ ? kLz4FrameCut : kNotLz4Frame));
      in_at_ = 0;
      in_end_ = static_cast<std::size_t>(n);
    }
    // Both counts go in as room or supply and come back as bytes written and bytes used.
    std::size_t produced = out.size();
    std::size_t consumed = in_end_ - in_at_;
    const std::size_t hint = LZ4F_decompress(ctx_->dctx, out.data(), &produced, in_.data() + in_at_, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      if (std::string_view(LZ4F_getErrorName(hint)) == kUnknownFrameType) return std::unexpected(damaged(kNotLz4Frame));
      return std::unexpected(damaged(kLz4FrameDamaged, LZ4F_getErrorName(hint)));
    }
    started_ = true;
    in_at_ += consumed;
    if (hint == 0) ended_ = true;
    // A call may use input and yield nothing, as for the frame header; returning 0 then would look
    // like the end.
    if (produced > 0) return produced;
  }
  return 0;
}

}  // namespace dravik::core::backup
